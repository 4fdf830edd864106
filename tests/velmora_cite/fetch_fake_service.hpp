#pragma once
// A scripted metadata service and a wait recorder for the fetcher tests.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_http.hpp"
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

  // Replaces the replies still queued. Each is sent as JSON.
  void script(std::vector<Reply> replies) {
    server_.clear_script();
    for (auto& r : replies) {
      test_support::HttpReply out{r.status, std::move(r.body), {{"Content-Type", "application/json"}}};
      out.headers.insert(out.headers.end(), r.headers.begin(), r.headers.end());
      server_.script("*", std::move(out));
    }
  }
  [[nodiscard]] std::string base() const { return server_.base(); }
  [[nodiscard]] std::vector<std::string> targets() const { return server_.targets(); }
  void clear_targets() { server_.clear_log(); }

 private:
  test_support::ScriptedHttpServer server_{test_support::HttpReply{500, "", {{"Content-Type", "application/json"}}}};
};

struct Recorder {
  std::vector<std::chrono::milliseconds> waits;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d); };
  }
};

inline HttpClient test_client() {
  http::ClientOptions options;
  options.user_agent = "velmora-cite/0.1 (mailto:test@example.org)";
  options.timeout = std::chrono::seconds(10);
  auto c = http::make_curl_transport(options);
  return c ? *c : nullptr;
}

}  // namespace velmora::cite::testing
