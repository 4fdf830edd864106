#include "velmora_daemon/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora::daemon {

bool LineQueue::push(std::string line, std::chrono::sys_days day) { return try_push(line, day); }

bool LineQueue::try_push(std::string& line, std::chrono::sys_days day) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || entries_.size() >= capacity_) return false;
    entries_.push_back(Entry{std::move(line), day});
  }
  cv_.notify_one();
  return true;
}

std::vector<LineQueue::Entry> LineQueue::pop_all() {
  (void)wait_ready();
  return take_all();
}

bool LineQueue::wait_ready() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !entries_.empty(); });
  return !entries_.empty();
}

std::vector<LineQueue::Entry> LineQueue::take_all() {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(std::move(e));
  entries_.clear();
  return out;
}

bool LineQueue::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void LineQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string daily_log_file_name(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "daemon.log.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Shared by the owner and the writer thread, so a writer that outlives a
// bounded stop still has its state.
struct DailyLogFile::State {
  State(std::filesystem::path d, std::size_t capacity) : dir(std::move(d)), queue(capacity) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Under write_mu: whoever writes holds it from taking the queued lines
  // to writing them, so lines reach the file in the order they were queued.
  std::mutex write_mu;
  std::filesystem::path dir;
  std::chrono::sys_days day{};
  int fd = -1;

  LineQueue queue;
  std::promise<void> finished;

  void open_day(std::chrono::sys_days d) {
    if (fd >= 0) ::close(fd);
    day = d;
    auto path = dir / daily_log_file_name(d);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the lines are lost; logging goes on
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Under write_mu.
  void write_batch(std::vector<LineQueue::Entry>& batch) {
    std::string pending;
    // A file that could not be opened is tried again once per batch.
    if (fd < 0) open_day(day);
    for (auto& e : batch) {
      // Only forward: a line stamped just before midnight that arrives
      // after the switch stays in the new day's file.
      if (e.day > day) {
        if (!pending.empty() && fd >= 0) write_all(pending);
        pending.clear();
        open_day(e.day);
      }
      pending += e.line;
      pending += '\n';
    }
    if (fd >= 0) write_all(pending);
  }

  void run() {
    try {
      while (queue.wait_ready()) {
        std::lock_guard lk(write_mu);
        auto batch = queue.take_all();
        write_batch(batch);
      }
    } catch (...) {
      // Out of memory, say: the file stops taking lines, the process and
      // its console go on.
      queue.close();
    }
    finished.set_value();
  }

  // The queue was full: what it holds, then the line, written here.
  bool write_through(std::string line, std::chrono::sys_days d) {
    std::lock_guard lk(write_mu);
    if (queue.try_push(line, d)) return true;  // the writer made room meanwhile
    if (queue.closed()) return false;
    auto batch = queue.take_all();
    batch.push_back(LineQueue::Entry{std::move(line), d});
    write_batch(batch);
    return true;
  }
};

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::shared_ptr<const common::Clock> clock, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(dir), capacity)) {
  state_->open_day(std::chrono::floor<std::chrono::days>(clock->now()));
  try {
    std::thread([s = state_] { s->run(); }).detach();
  } catch (const std::system_error&) {
    // No writer thread: behave as a stopped writer, the console still logs.
    state_->queue.close();
    stopped_ = true;
  }
}

DailyLogFile::~DailyLogFile() { stop(); }

bool DailyLogFile::submit(std::string line, std::chrono::system_clock::time_point time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  if (state_->queue.try_push(line, day)) return true;
  return state_->write_through(std::move(line), day);
}

void DailyLogFile::stop(std::chrono::milliseconds limit) {
  if (stopped_) return;
  stopped_ = true;
  state_->queue.close();
  (void)state_->finished.get_future().wait_for(limit);
}

}  // namespace velmora::daemon
