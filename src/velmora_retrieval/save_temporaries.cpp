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
  for (;;) {
    auto path = common::temp_sibling(file);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
