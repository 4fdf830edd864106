#include "velmora_retrieval/save_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmora_common/fs.hpp"

namespace velmora::retrieval {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the file named `path`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

bool is_temporary_of(const std::string& name, const std::string& base) {
  const std::string suffix = ".tmp";
  return name.size() > base.size() + 1 + suffix.size() && name.starts_with(base + ".") && name.ends_with(suffix);
}

}  // namespace

std::expected<SaveTemporary, int> create_save_temporary(const std::filesystem::path& file) {
  // Made unnamed, locked, and only then given its name: no sweep ever finds
  // it unlocked.
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); fd >= 0) {
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (;;) {
      auto path = common::temp_sibling(file);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return SaveTemporary{fd, std::move(path)};
      if (errno != EEXIST) break;
    }
    ::close(fd);
  }
  // Where unnamed files cannot be made or linked: named first, locked next.
  for (;;) {
    auto path = common::temp_sibling(file);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    // A sweep may have found the name unlocked in the instant before the
    // lock and removed it.
    if (still_named(fd, path)) return SaveTemporary{fd, std::move(path)};
    ::close(fd);
  }
}

std::expected<void, int> replace_with_save_temporary(SaveTemporary& temporary, const std::filesystem::path& file) {
  // Renamed before the close ends the lock: unlocked, the finished
  // temporary would look abandoned.
  if (::fsync(temporary.fd) != 0 || ::rename(temporary.path.c_str(), file.c_str()) != 0) {
    const int err = errno;
    discard_save_temporary(temporary);
    return std::unexpected(err);
  }
  const int closed = ::close(temporary.fd);
  temporary.fd = -1;
  if (closed != 0) return std::unexpected(errno);
  return {};
}

void discard_save_temporary(SaveTemporary& temporary) {
  if (temporary.fd < 0) return;
  // Removed while still locked, so a sweep never judges it meanwhile.
  ::unlink(temporary.path.c_str());
  ::close(temporary.fd);
  temporary.fd = -1;
}

std::expected<void, int> write_file_locked(const std::filesystem::path& file, std::string_view bytes) {
  auto temporary = create_save_temporary(file);
  if (!temporary) return std::unexpected(temporary.error());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temporary->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      discard_save_temporary(*temporary);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  return replace_with_save_temporary(*temporary, file);
}

TemporarySweep remove_abandoned_save_temporaries(const std::filesystem::path& file) {
  TemporarySweep sweep;
  const std::string base = file.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path().empty() ? "." : file.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    if (!is_temporary_of(path.filename().string(), base)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP)
        sweep.failures.push_back(path.string() + ": " + std::strerror(errno));
      continue;
    }
    struct stat st {};
    // Locked: a save under way. Renamed or replaced meanwhile: not ours to
    // judge any more.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        still_named(fd, path)) {
      if (::unlink(path.c_str()) == 0) {
        sweep.removed.push_back({path, static_cast<std::uintmax_t>(st.st_size)});
      } else if (errno != ENOENT) {
        sweep.failures.push_back(path.string() + ": " + std::strerror(errno));
      }
    }
    ::close(fd);
  }
  return sweep;
}

}  // namespace velmora::retrieval
