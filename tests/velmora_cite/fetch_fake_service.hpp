#pragma once
// A scripted metadata service and a wait recorder for the fetcher tests.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"
#include "velmora_cite/fetchers.hpp"

namespace velmora::cite::testing {

// A scripted service on the loopback HTTP fixture: each request takes the
// next reply (a 500 once they run out) and is recorded by its raw target.
class FakeService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  [[nodiscard]] std::string base() const { return server_.base(); }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  void clear_targets() {
    std::lock_guard lock(mutex_);
    targets_.clear();
  }

 private:
  test_support::HttpReply answer(const test_support::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    targets_.push_back(request.target);
    Reply r = replies_.empty() ? Reply{500, "", {}} : replies_.front();
    if (!replies_.empty()) replies_.pop_front();
    test_support::HttpReply out{r.status, std::move(r.body), {{"Content-Type", "application/json"}}};
    out.headers.insert(out.headers.end(), r.headers.begin(), r.headers.end());
    return out;
  }

  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<std::string> targets_;
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{[this](const test_support::HttpRequest& r) { return answer(r); }};
};

struct Recorder {
  std::vector<std::chrono::milliseconds> waits;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d); };
  }
};

inline HttpClient test_client() {
  common::http::ClientOptions options;
  options.user_agent = "velmora-cite/0.1 (mailto:test@example.org)";
  options.timeout = std::chrono::seconds(10);
  auto c = common::http::make_curl_transport(options);
  return c ? *c : nullptr;
}

}  // namespace velmora::cite::testing
