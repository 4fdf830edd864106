#pragma once
// Newline-delimited message streams: the MCP transport reads one JSON-RPC
// message per line and writes one per line.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::daemon::mcp {

// The longest line the transport takes. Claim texts of tens of megabytes
// are legitimate requests, so the cap sits well above them; past it a line
// is dropped as it streams in rather than held.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its "\n" (and without a "\r" before it); nullopt
  // at end of stream; the error text when reading fails. One reader thread.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read_line() = 0;
  // True when the line read_line just gave (then empty) stood for one
  // longer than the source's cap, whose bytes were skipped.
  [[nodiscard]] virtual bool last_was_over_long() const noexcept { return false; }
  // True when the next read_line returns without waiting for input: a whole
  // line is there already, or the end of the stream. False when unknown.
  // Bytes of a line not yet complete do not count: reading it may wait.
  [[nodiscard]] virtual bool line_ready() { return false; }
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // The line and a "\n", written whole. One writer thread.
  [[nodiscard]] virtual std::expected<void, std::string> write_line(std::string_view line) = 0;
  // Each line and a "\n", in order, as few writes as the sink can; by
  // default one write_line each.
  [[nodiscard]] virtual std::expected<void, std::string> write_lines(std::span<const std::string> lines);
};

// Over a file descriptor the caller keeps open (stdin, a pipe). A line
// longer than `max_line` bytes is skipped up to its "\n" without being held;
// after a large line the buffer goes back to its usual size.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read_line() override;
  [[nodiscard]] bool last_was_over_long() const noexcept override { return over_long_; }
  // Takes in what the descriptor holds already (one read, only when poll
  // says it will not wait) before it answers.
  [[nodiscard]] bool line_ready() override;
  // Bytes the buffer holds room for (for tests of the shrinking).
  [[nodiscard]] std::size_t buffer_capacity() const noexcept { return buffer_.capacity(); }

 private:
  std::string take(std::size_t end, std::size_t next);
  std::string skipped();
  std::expected<void, std::string> fill();  // one read, appended; the end of the stream noted
  bool has_line();                          // a whole line buffered, or the end seen

  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::unique_ptr<char[]> chunk_;  // what one read fills
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  bool skipping_ = false;    // inside an over-long line
  bool over_long_ = false;
};

class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, std::string> write_line(std::string_view line) override;
  // Many lines per writev.
  [[nodiscard]] std::expected<void, std::string> write_lines(std::span<const std::string> lines) override;

 private:
  int fd_;
};

}  // namespace velmora::daemon::mcp
