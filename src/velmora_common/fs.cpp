#include "velmora_common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmora_common/random.hpp"

namespace velmora::common {

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  auto name = path.filename().string() + "." + random_suffix(12) + ".tmp";
  return path.parent_path() / name;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = temp_sibling(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(tmp.string() + ": " + std::strerror(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(path.string() + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(path.string() + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(path.string() + ": " + std::strerror(err));
  }
  return {};
}

std::expected<std::string, FileReadFailure> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure{errno, true});
  struct stat st {};
  std::size_t want = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees EOF without a regrow
  std::string out;
  std::size_t used = 0;
  int failure = 0;
  for (;;) {
    if (used == out.size()) {
      const std::size_t grown = std::max(want, out.size() * 2);
      // Keeps the bytes read so far; the new tail is left for read() to fill.
      out.resize_and_overwrite(grown, [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure != 0) return std::unexpected(FileReadFailure{failure, false});
  out.resize(used);
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(path.string() + ": " + std::strerror(bytes.error().err));
  return std::move(*bytes);
}

}  // namespace velmora::common
