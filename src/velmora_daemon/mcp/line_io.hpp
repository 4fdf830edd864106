#pragma once
// Newline-delimited message streams: the MCP transport reads one JSON-RPC
// message per line and writes one per line. The splitting is kept apart
// from the reading so the event loop can feed it whatever a non-blocking
// read gave.
#include <cstddef>
#include <optional>
#include <string>

namespace velmora::daemon::mcp {

// The longest line the transport takes. Claim texts of tens of megabytes
// are legitimate requests, so the cap sits well above them; past it a line
// is dropped as it streams in rather than held.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Cuts a byte stream into lines. A line loses its "\n" and a "\r" before
// it; a last line without "\n" counts once the end is marked. A line longer
// than `max_line` bytes is skipped up to its "\n" without being held and
// comes out empty and marked over-long. After a large line the buffer goes
// back to its usual size.
class LineBuffer {
 public:
  struct Line {
    std::string text;
    bool over_long = false;
  };

  explicit LineBuffer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  void append(const char* data, std::size_t size);
  // The stream has ended: what follows the last "\n" is a line of its own.
  void end() noexcept { eof_ = true; }
  // The next whole line; nullopt when none is buffered.
  [[nodiscard]] std::optional<Line> next();
  // The end was marked and every line taken.
  [[nodiscard]] bool done() const noexcept { return eof_ && !skipping_ && start_ >= buffer_.size(); }
  // Bytes held that no line taken has returned yet (the start of the next).
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - start_; }
  // Bytes the buffer holds room for (for tests of the shrinking).
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.capacity(); }

 private:
  std::string take(std::size_t end, std::size_t next);

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  bool skipping_ = false;  // inside an over-long line
};

}  // namespace velmora::daemon::mcp
