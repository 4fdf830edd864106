#pragma once
// The one fake HTTP/1.1 service of the tests: it listens on 127.0.0.1 only,
// on a port of its own, and takes one request per connection on a thread of
// that connection. Each request is recorded (method, target, headers, body)
// and handed to the test's handler, which either gives a reply (sent with
// its Content-Length and "Connection: close") or, as a raw handler, writes
// whatever bytes it likes and pauses where it likes: a body shorter than its
// head promises, a connection cut halfway, an answer held until the test
// lets it go. Dropping the server shuts every connection and joins every
// thread; a handler that waits on the test must be released first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velmora_http/http.hpp"

namespace velmora::test_support {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header of that name, in any case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  std::string reason;  // empty: the standard phrase of the status

  // The status line, the headers, "Content-Length" and "Connection: close",
  // a blank line, the body (none for 204 and 304).
  [[nodiscard]] std::string bytes() const {
    const bool bodiless = status == 204 || status == 304;
    const std::string phrase =
        reason.empty() ? std::string(http::canonical_reason(status).value_or("Unknown")) : reason;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(bodiless ? 0 : body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!bodiless) out += body;
    return out;
  }
};

// The connection of one request, for raw handlers.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // As much of `bytes` as the client takes before it hangs up.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Until the client hangs up, or the server shuts down.
  void wait_closed() {
    char buf[256];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int fd_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  using RawHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

  explicit LoopbackHttpServer(Handler handler)
      : LoopbackHttpServer(RawHandler([handler = std::move(handler)](const HttpRequest& r, HttpConnection& c) {
          c.send(handler(r).bytes());
        })) {}

  explicit LoopbackHttpServer(RawHandler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("the fake HTTP service cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string url(std::string_view path = "/") const { return base() + std::string(path); }

  // The requests read so far, in the order they were read.
  [[nodiscard]] std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // The requests once at least `n` have been read; a generous bound keeps a
  // broken test from hanging.
  std::vector<HttpRequest> wait_for_requests(std::size_t n) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(c);
        return;
      }
      ++connections_;
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool read_more(int c, std::string& data) {
    char buf[8192];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int c) {
    HttpConnection conn(c);
    if (auto request = read_request(c, conn)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      changed_.notify_all();
      handler_(*request, conn);
      // A half close, then whatever the client still sends, so it reads the
      // whole answer rather than a reset.
      ::shutdown(c, SHUT_WR);
      conn.wait_closed();
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  static std::optional<HttpRequest> read_request(int c, HttpConnection& conn) {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(c, data)) return std::nullopt;
    HttpRequest r;
    const std::size_t line_end = data.find("\r\n");
    const std::string line = data.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    r.target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    for (std::size_t at = line_end + 2; at < head_end;) {
      const std::size_t next = data.find("\r\n", at);
      const std::string h = data.substr(at, next - at);
      at = next + 2;
      const std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      const std::size_t v = h.find_first_not_of(" \t", colon + 1);
      r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? std::string() : h.substr(v));
    }
    r.body = data.substr(head_end + 4);
    const std::size_t want = r.header("Content-Length") ? std::stoul(*r.header("Content-Length")) : 0;
    if (r.body.size() < want && r.header("Expect").value_or("") == "100-continue")
      conn.send("HTTP/1.1 100 Continue\r\n\r\n");
    while (r.body.size() < want)
      if (!read_more(c, r.body)) break;
    return r;
  }

  RawHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t connections_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::vector<HttpRequest> requests_;
};

// A raw handler that answers every request with `bytes` as they are: for
// replies no well-behaved server sends.
inline LoopbackHttpServer::RawHandler raw_reply(std::string bytes) {
  return [bytes = std::move(bytes)](const HttpRequest&, HttpConnection& c) { c.send(bytes); };
}

// A head that promises a 100-byte body, of which 12 bytes follow before the
// connection closes: for raw handlers.
inline std::string short_body_reply(const std::string& status_line, const std::string& headers = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n" + headers +
         "Connection: close\r\n\r\n{\"message\": ";
}

// A base URL on 127.0.0.1 where nothing listens (a port just given up).
inline std::string closed_loopback_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace velmora::test_support
