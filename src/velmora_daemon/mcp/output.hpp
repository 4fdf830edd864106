#pragma once
// The answer lines waiting for the client's output, in the order they became
// ready, and the gathered write that sends them: each write takes every line
// queued by then (up to what one writev takes).
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace velmora::daemon::mcp {

class OutputQueue {
 public:
  void push(std::string line);

  [[nodiscard]] bool empty() const { return lines_.empty(); }
  // What waits, newlines included; the loop stops reading past its bound.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  // The first line is part-written.
  [[nodiscard]] bool started() const { return !lines_.empty() && offset_ > 0; }

  // One writev of what is queued; what it wrote leaves the queue. The bytes
  // written, or -1 with errno set.
  ssize_t write_to(int fd);

  // Every line dropped (the client's end is gone).
  void clear();
  // Every line dropped but the one under way (serving ends at once).
  void keep_first();

 private:
  void consume(std::size_t n);

  std::deque<std::string> lines_;
  std::vector<iovec> iov_;   // one writev's parts, kept between writes
  std::size_t offset_ = 0;  // bytes of the first line already written
  std::size_t bytes_ = 0;
};

}  // namespace velmora::daemon::mcp
