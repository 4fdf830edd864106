/*
 * Queues answer lines and sends them with gathered writes, a newline after each. push places a
 * line and counts its bytes, write_to points iovecs at the queued strings, and consume takes off
 * what the kernel accepted. A short write leaves offset_ inside the first line, where the next
 * write resumes.
 */
#include "velmora_daemon/mcp/output.hpp"

#include <algorithm>
#include <climits>

namespace velmora::daemon::mcp {

namespace {
constexpr int kMaxIov = IOV_MAX;
char g_newline = '\n';
}  // namespace

void OutputQueue::push(std::string line, Lane lane) {
  bytes_ += line.size() + 1;
  if (lane == Lane::Calls) return lines_.push_back(std::move(line));
  // With a data line begun and ahead_ 0, the line goes in at 1 and ahead_ becomes 2, so the next
  // one follows it.
  const std::size_t at = std::max<std::size_t>(ahead_, offset_ > 0 ? 1 : 0);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  ahead_ = at + 1;
}

ssize_t OutputQueue::write_to(int fd) {
  iov_.clear();
  for (auto it = lines_.begin(); it != lines_.end() && iov_.size() + 2 <= kMaxIov; ++it) {
    const std::size_t skip = it == lines_.begin() ? offset_ : 0;
    // When only the newline is still owed, skip equals the size and no text part is added.
    if (skip < it->size()) iov_.push_back({const_cast<char*>(it->data()) + skip, it->size() - skip});
    iov_.push_back({&g_newline, 1});
  }
  const ssize_t n = ::writev(fd, iov_.data(), static_cast<int>(iov_.size()));
  if (n > 0) consume(static_cast<std::size_t>(n));
  return n;
}

void OutputQueue::consume(std::size_t n) {
  while (n > 0 && !lines_.empty()) {
    const std::size_t left = lines_.front().size() + 1 - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
    offset_ = 0;
    if (ahead_ > 0) --ahead_;
  }
}

void OutputQueue::clear() {
  lines_.clear();
  offset_ = 0;
  bytes_ = 0;
  ahead_ = 0;
}

void OutputQueue::keep_first() {
  lines_.resize(1);
  bytes_ = lines_.front().size() + 1;
  ahead_ = std::min<std::size_t>(ahead_, 1);
}

}  // namespace velmora::daemon::mcp
