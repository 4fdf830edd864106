#pragma once
// The cloud API and release channel of the service tests, on the loopback
// HTTP fixture: each request is recorded and answered with the reply scripted
// for its path, or the default one. A held reply goes out only after
// release(), so a test can cancel a request in flight. And a log capture that
// can be waited on.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"
#include "velmora_common/log.hpp"

namespace velmora::daemon::services::fakes {

using Seen = test_support::HttpRequest;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hold = false;  // wait for release() before answering
};

class FakeCloud {
 public:
  FakeCloud() = default;
  ~FakeCloud() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base() const { return server_.base(); }

  void answer(Reply reply) {
    std::lock_guard lk(mu_);
    default_ = std::move(reply);
  }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(reply);
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<Seen> seen() const { return server_.requests(); }
  // The first n requests once they have arrived.
  std::vector<Seen> wait_for(std::size_t n) { return server_.wait_for_requests(n); }

 private:
  test_support::HttpReply answer_to(const Seen& r) {
    Reply reply;
    {
      std::unique_lock lk(mu_);
      auto it = routes_.find(r.path);
      reply = it != routes_.end() ? it->second : default_;
      if (reply.hold) changed_.wait(lk, [&] { return released_ || closing_; });
    }
    return {reply.status, reply.body, {{"Content-Type", reply.content_type}}};
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool released_ = false;
  Reply default_{.status = 404, .body = {}, .content_type = "text/plain", .hold = false};
  std::map<std::string, Reply> routes_;
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{[this](const Seen& r) { return answer_to(r); }};
};

// Records log events while installed; wait_until blocks until the events
// seen so far satisfy a condition.
class LogCapture final : public log::Sink {
 public:
  struct Event {
    log::Level level;
    std::string target, message;
    std::map<std::string, std::string> fields;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    Event e{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : *r.fields) e.fields[f.name] = f.value;
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> matching(std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // True once `n` events carry `message` (false after a generous bound).
  bool wait_for(std::string_view message, std::size_t n) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, std::chrono::seconds(30), [&] {
      std::size_t count = 0;
      for (const auto& e : events_) count += e.message == message;
      return count >= n;
    });
  }
  // Every line with its field values joined, to look for a leaked secret.
  std::string all_text() const {
    std::string out;
    for (const auto& e : events()) {
      out += e.message;
      for (const auto& [n, v] : e.fields) out += " " + n + "=" + v;
      out += "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Installs a LogCapture for one scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture() { log::set_sink(capture_); }
  ~ScopedLogCapture() { log::set_sink(nullptr); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

}  // namespace velmora::daemon::services::fakes
