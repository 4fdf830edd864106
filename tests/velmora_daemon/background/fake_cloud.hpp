#pragma once
// The cloud API and release channel of the service tests, on the loopback
// HTTP fixture: each request is recorded and answered with the reply scripted
// for its path, or the default one. A held reply goes out only after
// release(), so a test can cancel a request in flight.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"

namespace velmora::daemon::background::fakes {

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

}  // namespace velmora::daemon::background::fakes
