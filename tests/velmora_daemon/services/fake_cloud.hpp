#pragma once
// A scripted HTTP/1.1 service on 127.0.0.1 for the cloud API and release
// channel tests, and a log capture that can be waited on. One request per
// connection; each is recorded (method, target, headers, body) and answered
// with the reply scripted for its path, or the default one. A held reply
// goes out only after release(), so a test can cancel a request in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora_common/http.hpp"
#include "velmora_common/log.hpp"

namespace velmora::daemon::services::fakes {

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hold = false;  // wait for release() before answering
};

class FakeCloud {
 public:
  FakeCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeCloud() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The first n requests once they have arrived (a generous bound keeps a
  // broken test from hanging).
  std::vector<Seen> wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      if (closing_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static void send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Seen r;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream(line) >> r.method >> r.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    const std::size_t want = r.header("Content-Length") ? std::stoul(*r.header("Content-Length")) : 0;
    r.body = data.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::unique_lock lk(mu_);
      const std::string path = r.target.substr(0, r.target.find('?'));
      auto it = routes_.find(path);
      reply = it != routes_.end() ? it->second : default_;
      seen_.push_back(std::move(r));
      changed_.notify_all();
      if (reply.hold) changed_.wait(lk, [&] { return released_ || closing_; });
      if (closing_) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(common::http::canonical_reason(reply.status).value_or("Whatever")) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
           "\r\nConnection: close\r\n\r\n" + reply.body;
    send_all(c, out);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool released_ = false;
  Reply default_{.status = 404, .body = {}, .content_type = "text/plain", .hold = false};
  std::map<std::string, Reply> routes_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// A base URL on 127.0.0.1 where nothing listens (the port was just freed).
inline std::string closed_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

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
