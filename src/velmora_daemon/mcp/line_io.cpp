#include "velmora_daemon/mcp/line_io.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace velmora::daemon::mcp {

namespace {

// What the buffer keeps between lines; a larger one is given back.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
constexpr std::size_t kChunk = 65536;

void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Writes every part, going on after short writes.
std::expected<void, std::string> write_all(int fd, iovec* at, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, at, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= at->iov_len) {
      left -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> LineSink::write_lines(std::span<const std::string> lines) {
  for (const auto& line : lines) {
    if (auto w = write_line(line); !w) return w;
  }
  return {};
}

// The line is buffer_[start_, end); reading goes on at `next`.
std::string FdLineSource::take(std::size_t end, std::size_t next) {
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
  } else if (start_ >= kChunk || buffer_.capacity() > kKeptCapacity) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2) buffer_.shrink_to_fit();
  strip_cr(line);
  return line;
}

std::string FdLineSource::skipped() {
  skipping_ = false;
  over_long_ = true;
  return std::string();
}

std::expected<std::optional<std::string>, std::string> FdLineSource::read_line() {
  over_long_ = false;
  for (;;) {
    const auto nl = buffer_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      if (skipping_) {
        take(start_, nl + 1);
        return skipped();
      }
      if (nl - start_ > max_line_) {
        take(start_, nl + 1);
        over_long_ = true;
        return std::string();
      }
      return take(nl, nl + 1);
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
    if (eof_) {
      if (skipping_) return skipped();
      if (start_ >= buffer_.size()) return std::optional<std::string>{};
      return take(buffer_.size(), buffer_.size());  // a last line without "\n"
    }
    if (auto f = fill(); !f) return std::unexpected(std::move(f.error()));
  }
}

std::expected<void, std::string> FdLineSource::fill() {
  // Read into a chunk of its own and append what came: growing the buffer
  // by a whole chunk first would zero 64 KiB for every short message.
  if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
  ssize_t n;
  do {
    n = ::read(fd_, chunk_.get(), kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
  buffer_.append(chunk_.get(), static_cast<std::size_t>(n));
  if (n == 0) eof_ = true;
  return {};
}

bool FdLineSource::has_line() {
  if (eof_) return true;
  if (buffer_.find('\n', start_ + scanned_) != std::string::npos) return true;
  scanned_ = buffer_.size() - start_;
  return false;
}

bool FdLineSource::line_ready() {
  if (has_line()) return true;
  // Take what has come already, without waiting for more.
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if (!fill()) return true;  // read_line meets the error again and reports it
  return has_line();
}

std::expected<void, std::string> FdLineSink::write_line(std::string_view line) {
  // The line and its "\n" in one call, without copying the line.
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  return write_all(fd_, parts, 2);
}

std::expected<void, std::string> FdLineSink::write_lines(std::span<const std::string> lines) {
  // Each line and a shared "\n": the lines are not copied.
  static char newline = '\n';
  std::vector<iovec> parts;
  parts.reserve(lines.size() * 2);
  for (const auto& line : lines) {
    parts.push_back({const_cast<char*>(line.data()), line.size()});
    parts.push_back({&newline, 1});
  }
  return write_all(fd_, parts.data(), static_cast<int>(parts.size()));
}

}  // namespace velmora::daemon::mcp
