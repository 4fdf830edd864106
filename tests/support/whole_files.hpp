#pragma once
// Files that pass a word, a count or a pid between a test and the workers it
// starts. Each change a writer makes is whole (a temporary sibling renamed
// over the file, or one line appended by a single write(2)) and a reader takes
// only complete lines, so neither side acts on the other's half-written bytes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test_support {

// Replaces `file` with `text` at once: a reader sees the old content or the new.
inline void write_whole(const std::filesystem::path& file, std::string_view text) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path part =
      file.string() + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + part.string());
  }
  std::filesystem::rename(part, file);
}

// Adds `line` and a newline to `file` in one write.
inline void append_line(const std::filesystem::path& file, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  const ssize_t n = ::write(fd, whole.data(), whole.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(whole.size())) throw std::runtime_error("cannot append to " + file.string());
}

// The lines of `file` that end in a newline (none when it is missing); a last
// line still being written is not one of them.
inline std::vector<std::string> complete_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.emplace_back(text, from, nl - from);
  return out;
}

}  // namespace velmora::test_support
