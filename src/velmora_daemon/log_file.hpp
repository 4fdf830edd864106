#pragma once
// The daily log file: lines go through a bounded queue to one writer thread,
// which switches to a new file at the first line of a new UTC day. The file
// keeps every line: submitting waits for no I/O while the queue has room,
// and a line that finds it full is written by the submitting thread, after
// what is queued, so a burst costs the thread that makes it a write to the
// disk instead of lines.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora_common/time.hpp"

namespace velmora::daemon {

// Bounded multi-producer queue of lines with their UTC day. Thread-safe.
class LineQueue {
 public:
  struct Entry {
    std::string line;
    std::chrono::sys_days day;
  };
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (and the line dropped) when the queue is full or closed.
  bool push(std::string line, std::chrono::sys_days day);
  // The same, taking the line only when it is queued.
  bool try_push(std::string& line, std::chrono::sys_days day);
  // Waits until something is queued or the queue is closed; returns all that
  // is queued (empty only once closed and drained).
  [[nodiscard]] std::vector<Entry> pop_all();
  // Waits until something is queued or the queue is closed; false once it
  // is closed and drained.
  [[nodiscard]] bool wait_ready();
  // All that is queued now, without waiting.
  [[nodiscard]] std::vector<Entry> take_all();
  [[nodiscard]] bool closed();
  // Refuses further pushes; what is queued can still be popped.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  std::size_t capacity_;
  bool closed_ = false;
};

// "daemon.log." followed by the day as YYYY-MM-DD.
[[nodiscard]] std::string daily_log_file_name(std::chrono::sys_days day);

class DailyLogFile {
 public:
  static constexpr std::size_t kQueueCapacity = 128'000;

  // Opens (appending) the file of the clock's current UTC day in `dir`, which
  // must exist, and starts the writer thread. A file that cannot be opened is
  // tried again with the next lines; until then lines are lost.
  DailyLogFile(std::filesystem::path dir, std::shared_ptr<const common::Clock> clock,
               std::size_t capacity = kQueueCapacity);
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;
  // Stops as stop() does with the default limit.
  ~DailyLogFile();

  // Queues one line (without its line feed) for the UTC day of `time`, or
  // writes it and the queue out when the queue is full. False when the
  // writer has stopped. Thread-safe.
  bool submit(std::string line, std::chrono::system_clock::time_point time);

  // Lets the writer write out what is queued and stop; waits at most `limit`
  // for it. Idempotent.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace velmora::daemon
