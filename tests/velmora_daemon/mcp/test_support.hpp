#pragma once
// Fakes at the transport boundary and small helpers shared by the MCP tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/line_io.hpp"

namespace velmora::daemon::mcp::testing {

// Lines pushed by the test, read by the server; close() is end of input.
// With `tells_waiting` it also says when more lines are there already, as a
// pipe with a burst in it does; without, the server never knows. It records
// which threads read, and how many were reading at once.
class ChannelSource final : public LineSource {
 public:
  explicit ChannelSource(bool tells_waiting = false) : tells_waiting_(tells_waiting) {}
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    wake_.notify_all();
  }
  // Several lines that arrive together.
  void push_burst(std::vector<std::string> lines) {
    {
      std::lock_guard lock(mutex_);
      for (auto& l : lines) lines_.push_back(std::move(l));
    }
    wake_.notify_all();
  }
  void push(const nlohmann::json& message) { push(message.dump()); }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }
  // Lines pushed and not read yet.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::expected<std::optional<std::string>, std::string> read_line() override {
    std::unique_lock lock(mutex_);
    readers_.insert(std::this_thread::get_id());
    most_at_once_ = std::max(most_at_once_, ++reading_);
    wake_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    --reading_;
    if (lines_.empty()) return std::optional<std::string>{};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // The most threads that were in read_line at once.
  int most_readers_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  // How many threads have read so far.
  std::size_t reading_threads() {
    std::lock_guard lock(mutex_);
    return readers_.size();
  }

  bool line_ready() override {
    if (!tells_waiting_) return false;
    std::lock_guard lock(mutex_);
    return closed_ || !lines_.empty();
  }

 private:
  const bool tells_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::set<std::thread::id> readers_;
  int reading_ = 0;
  int most_at_once_ = 0;
};

// Collects what the server writes; wait_for(n) blocks until n lines are there.
class ChannelSink final : public LineSink {
 public:
  std::expected<void, std::string> write_line(std::string_view line) override {
    {
      std::unique_lock lock(mutex_);
      if (held_) {
        ++blocked_;
        wake_.notify_all();
        wake_.wait(lock, [&] { return !held_; });
        --blocked_;
      }
      lines_.emplace_back(line);
    }
    wake_.notify_all();
    return {};
  }
  // A client that stops reading: writes block until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    wake_.notify_all();
  }
  // Waits until a write is blocked by hold(); false after a generous bound.
  bool wait_blocked() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_ > 0; });
  }
  // The first n lines, once written (a generous bound guards a hung server).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    const bool ok = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
    if (!ok) return lines_;
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  nlohmann::json message(std::size_t i) {
    auto lines = wait_for(i + 1);
    return lines.size() > i ? nlohmann::json::parse(lines[i]) : nlohmann::json();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> lines_;
  bool held_ = false;
  int blocked_ = 0;
};

// A one-shot gate: wait() blocks until open().
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return open_; });
  }
  // False when `stop` was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return wake_.wait(lock, stop, [&] { return open_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool open_ = false;
};

// Records log events while installed.
class CaptureSink final : public log::Sink {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    events_.push_back({r.level, std::string(r.target), std::string(r.message), *r.fields});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool saw(log::Level level, std::string_view message) {
    for (const auto& e : events()) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

inline nlohmann::json request(const nlohmann::json& id, std::string method,
                              nlohmann::json params = nlohmann::json()) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}
inline nlohmann::json notification(std::string method, nlohmann::json params = nlohmann::json()) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}
inline nlohmann::json initialize_params(std::string version = "2025-11-25") {
  return {{"protocolVersion", std::move(version)},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "test-client"}, {"version", "0.0.1"}}}};
}

}  // namespace velmora::daemon::mcp::testing
