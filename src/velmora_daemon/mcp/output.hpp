#pragma once
// The answer lines waiting for the client's output and the gathered write
// that sends them: each write takes every line queued by then (up to what one
// writev takes). The loop's own answers (a ping's, an error's, a task
// method's) go before the calls' answers not yet begun, in the order they
// became ready, so they never wait behind data; the calls' answers follow in
// the order they became ready. A line begun is always finished first.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace velmora::daemon::mcp {

class OutputQueue {
 public:
  enum class Lane { Calls, Loop };

  void push(std::string line, Lane lane = Lane::Calls);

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
  std::size_t ahead_ = 0;   // the first lines, which a line of the loop goes after: its own, the one begun
  std::size_t bytes_ = 0;
};

}  // namespace velmora::daemon::mcp
