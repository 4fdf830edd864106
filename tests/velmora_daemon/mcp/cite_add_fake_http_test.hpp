/*
 * Listens on a loopback port chosen by the system and gives each accepted connection its own
 * thread, which reads one request, calls the handler and writes the reply. The port is known and
 * listening once the constructor returns, so base() can be handed to a client at once. The handler
 * runs on those connection threads, possibly several at a time, so any state it shares with the
 * test needs its own locking. Destruction stops the accepting thread first and then waits for
 * every connection to finish.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the citation tool tests: one
// request per connection, answered by a handler, "Connection: close". The
// daemon's MCP test executable does not link cpp-httplib, so the fakes of
// the metadata services and of Zotero stand on this instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::daemon::mcp::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  // A header sent more than once keeps only its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Lower-cases the name asked for, to match the stored keys. An absent header and an empty one
  // both give an empty string.
  [[nodiscard]] std::string header(std::string name) const {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so parallel test runs do not collide; getsockname()
    // reads the choice back below.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHttpServer() {
    // Must be set before the shutdown: accept4() then fails, and the loop leaves only if it sees
    // the flag. The descriptor is closed after the join, so the loop never uses a closed one.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // With the acceptor joined no worker can be added any more. The joins happen outside the
      // lock and last until each client has been served or has hung up.
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // False means the peer closed the connection or the read failed; callers treat both as the end
  // of input.
  static bool read_more(int fd, std::string& buf) {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buf;
    std::size_t head_end;
    // The head may arrive in several pieces, so the buffer is searched again after each read. A
    // client that leaves before the blank line gets no reply, and the handler is not called.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) {
        ::close(fd);
        return;
      }
    }
    FakeRequest req;
    std::size_t line_end = buf.find("\r\n");
    std::string line = buf.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    for (std::size_t at = line_end + 2; at < head_end;) {
      std::size_t next = buf.find("\r\n", at);
      std::string h = buf.substr(at, next - at);
      at = next + 2;
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? std::string() : h.substr(v);
    }
    // The read that completed the head may already have brought part of the body; only the
    // remainder is fetched below.
    req.body = buf.substr(head_end + 4);
    // Without a Content-Length the body is whatever came along with the head; chunked bodies are
    // not decoded.
    const std::size_t want = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      std::string more;
      // If the client stops early, the handler still runs, with the shortened body.
      if (!read_more(fd, more)) break;
      req.body += more;
    }

    FakeResponse resp = handler_(req);
    // HTTP allows no body with these two statuses, so whatever the handler put there is dropped
    // before the length is computed.
    if (resp.status == 204 || resp.status == 304) resp.body.clear();
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Fake\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
    for (std::size_t sent = 0; sent < out.size();) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::daemon::mcp::testing
