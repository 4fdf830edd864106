#pragma once
// Every log event of the process while a ScopedLogCapture lives, for tests
// that check what the daemon says. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/log.hpp"

namespace velmora::test_support {

class LogCapture final : public log::Sink {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
    // The value of field `name`, if the event has it.
    [[nodiscard]] std::optional<std::string> field(std::string_view name) const {
      for (const auto& f : fields)
        if (f.name == name) return f.value;
      return std::nullopt;
    }
    // "LEVEL target: message k=v ...", debug values quoted as the log file
    // writes them.
    [[nodiscard]] std::string line() const {
      std::string out = std::string(log::level_name(level)) + " " + target + ": " + message;
      for (const auto& f : fields)
        out += " " + f.name + "=" + (f.render == log::Render::Debug ? log::debug_quote(f.value) : f.value);
      return out;
    }
  };

  // Records the events at `most_verbose` or more severe; the facade skips
  // the rest before building their fields.
  explicit LogCapture(log::Level most_verbose = log::Level::Trace) : most_verbose_(most_verbose) {}

  [[nodiscard]] bool enabled(log::Level level, std::string_view) const override { return level <= most_verbose_; }
  void write(const log::Record& r) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({r.level, std::string(r.target), std::string(r.message), *r.fields});
    }
    changed_.notify_all();
  }

  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events of `level` saying `message`.
  [[nodiscard]] std::vector<Event> matching(log::Level level, std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.level == level && e.message == message) out.push_back(e);
    return out;
  }
  [[nodiscard]] bool saw(log::Level level, std::string_view message) const {
    return !matching(level, message).empty();
  }
  // The events of `level` or more severe.
  [[nodiscard]] std::vector<Event> at_least(log::Level level) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.level <= level) out.push_back(e);
    return out;
  }
  // Each event's line().
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.line());
    return out;
  }
  // The first line that starts with `prefix`, or empty.
  [[nodiscard]] std::string find(std::string_view prefix) const {
    for (auto& l : lines())
      if (l.starts_with(prefix)) return l;
    return {};
  }
  // True once `n` events say `message` (false after a generous bound).
  bool wait_for(std::string_view message, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t count = 0;
      for (const auto& e : events_) count += e.message == message;
      return count >= n;
    });
  }

 private:
  const log::Level most_verbose_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Installs a LogCapture for one scope and puts back the sink it found, so a
// capture for one case can sit inside a fixture's.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(log::Level most_verbose = log::Level::Trace)
      : capture_(std::make_shared<LogCapture>(most_verbose)), outer_(log::current_sink()) {
    log::set_sink(capture_);
  }
  ~ScopedLogCapture() { log::set_sink(outer_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<log::Sink> outer_;
};

}  // namespace velmora::test_support
