#pragma once
// A scripted metadata service and a wait recorder for the fetcher tests.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora_cite/fetchers.hpp"

namespace velmora::cite::testing {

// A scripted service on 127.0.0.1: each request takes the next reply and
// is recorded by its raw target.
class FakeService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeService() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets.push_back(req.target);
      Reply r = replies_.empty() ? Reply{500, "", {}} : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      res.set_content(r.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  void script(std::vector<Reply> replies) { replies_.assign(replies.begin(), replies.end()); }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> targets;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Reply> replies_;
  int port_ = 0;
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
