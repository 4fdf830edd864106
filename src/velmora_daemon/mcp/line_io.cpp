#include "velmora_daemon/mcp/line_io.hpp"

namespace velmora::daemon::mcp {

namespace {

// What the buffer keeps between lines; a larger one is given back.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// Bytes taken before the buffer is moved down, so short lines cost no move each.
constexpr std::size_t kMoveAfter = 65536;

void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void LineBuffer::append(const char* data, std::size_t size) { buffer_.append(data, size); }

// The line is buffer_[start_, end); reading goes on at `next`.
std::string LineBuffer::take(std::size_t end, std::size_t next) {
  std::string line;
  if (start_ == 0 && end > kKeptCapacity) {
    // A large line leaves with the buffer's own storage rather than a copy;
    // the bytes after it (at most one read) start a fresh buffer.
    std::string rest = buffer_.substr(next);
    line = std::move(buffer_);
    line.resize(end);
    buffer_ = std::move(rest);
    start_ = 0;
    scanned_ = 0;
    strip_cr(line);
    return line;
  }
  line = buffer_.substr(start_, end - start_);
  start_ = next;
  scanned_ = 0;
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kMoveAfter || buffer_.capacity() > kKeptCapacity) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2) buffer_.shrink_to_fit();
  strip_cr(line);
  return line;
}

std::optional<LineBuffer::Line> LineBuffer::next() {
  const auto nl = buffer_.find('\n', start_ + scanned_);
  if (nl != std::string::npos) {
    if (skipping_ || nl - start_ > max_line_) {
      skipping_ = false;
      take(start_, nl + 1);
      return Line{std::string(), true};
    }
    return Line{take(nl, nl + 1), false};
  }
  if (skipping_ || buffer_.size() - start_ > max_line_) {
    // No need to keep any of it: drop what came and give the room back.
    skipping_ = true;
    std::string().swap(buffer_);
    start_ = 0;
    scanned_ = 0;
  } else {
    scanned_ = buffer_.size() - start_;
  }
  if (!eof_) return std::nullopt;
  if (skipping_) {
    skipping_ = false;
    return Line{std::string(), true};
  }
  if (start_ >= buffer_.size()) return std::nullopt;
  return Line{take(buffer_.size(), buffer_.size()), false};  // a last line without "\n"
}

}  // namespace velmora::daemon::mcp
