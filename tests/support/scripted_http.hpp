#pragma once
// A fake HTTP service whose answers the test scripts, on the loopback
// fixture. The first of the routes "METHOD /path", "/path" (the query left
// out) and "*" that has a reply answers a request: its next queued reply
// (script), else its standing one (route). With none, the fallback reply
// answers. Every request is logged whole, and
// one path can be held until the test releases it.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/waiting.hpp"

namespace velmora::test_support {

class ScriptedHttpServer {
 public:
  // `fallback` answers what no route does.
  explicit ScriptedHttpServer(HttpReply fallback) : fallback_(std::move(fallback)) {}
  ~ScriptedHttpServer() { gate_.open(); }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Queues `reply` for the next request of `route` that finds no earlier one.
  void script(const std::string& route, HttpReply reply) {
    std::lock_guard lock(mutex_);
    queued_[route].push_back(std::move(reply));
  }
  // Answers every request of `route` that finds nothing queued.
  void route(const std::string& route, HttpReply reply) {
    std::lock_guard lock(mutex_);
    standing_[route] = std::move(reply);
  }
  // Drops every reply queued or standing.
  void clear_script() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    standing_.clear();
  }
  // Requests for `path` wait until release().
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_path_ = path;
  }
  void release() { gate_.open(); }
  // Until the first request has arrived.
  void wait_for_a_request() { arrived_.wait(); }

  // The requests so far, in the order they arrived.
  [[nodiscard]] std::vector<HttpRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Their raw targets, path and query.
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : log()) out.push_back(r.target);
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  [[nodiscard]] std::string base() const { return server_.base(); }

 private:
  HttpReply answer(const HttpRequest& req) {
    HttpReply reply = fallback_;
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(req);
      if (auto found = take(req)) reply = std::move(*found);
      hold = req.path == held_path_;
    }
    arrived_.open();
    if (hold) gate_.wait();
    return reply;
  }

  // Under mutex_.
  std::optional<HttpReply> take(const HttpRequest& req) {
    for (const std::string& route : {req.method + " " + req.path, req.path, std::string("*")}) {
      if (auto q = queued_.find(route); q != queued_.end() && !q->second.empty()) {
        HttpReply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      if (auto s = standing_.find(route); s != standing_.end()) return s->second;
    }
    return std::nullopt;
  }

  const HttpReply fallback_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<HttpReply>> queued_;
  std::map<std::string, HttpReply> standing_;
  std::vector<HttpRequest> log_;
  std::string held_path_;
  Gate gate_;
  Gate arrived_;
  LoopbackHttpServer server_{[this](const HttpRequest& r) { return answer(r); }};  // last: stops first
};

}  // namespace velmora::test_support
