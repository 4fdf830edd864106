/*
 * Reads whole files into one growing string and makes up temporary names. read_file wraps
 * read_file_bytes, turning its errno into text.
 */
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
  // Staying in the same folder lets the temporary file be renamed over the target within one file
  // system.
  auto name = path.filename().string() + "." + random_suffix(12) + ".tmp";
  return path.parent_path() / name;
}

std::expected<std::string, FileReadFailure> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure{errno, true});
  struct stat st {};
  std::size_t want = 64 * 1024;
  // A failed fstat, a non-regular file or a reported size of 0 keeps the 64 KiB first guess.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees EOF without a regrow
  std::string out;
  std::size_t used = 0;
  int failure = 0;
  for (;;) {
    // Also true on the first pass, when the string is empty. A 100-byte file gets 101 bytes, so
    // the read that returns 0 still has room.
    if (used == out.size()) {
      const std::size_t grown = std::max(want, out.size() * 2);
      // Keeps the bytes read so far; the new tail is left for read() to fill.
      out.resize_and_overwrite(grown, [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved now because close may change errno.
      failure = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure != 0) return std::unexpected(FileReadFailure{failure, false});
  // Cuts off the tail that no read filled.
  out.resize(used);
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(path.string() + ": " + std::strerror(bytes.error().err));
  return std::move(*bytes);
}

}  // namespace velmora::common
