#pragma once
// Newline-delimited message streams: the MCP transport reads one JSON-RPC
// message per line and writes one per line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::daemon::mcp {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its "\n" (and without a "\r" before it); nullopt
  // at end of stream; the error text when reading fails. One reader thread.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read_line() = 0;
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // The line and a "\n", written whole. One writer thread.
  [[nodiscard]] virtual std::expected<void, std::string> write_line(std::string_view line) = 0;
};

// Over a file descriptor the caller keeps open (stdin, a pipe).
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read_line() override;

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, std::string> write_line(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace velmora::daemon::mcp
