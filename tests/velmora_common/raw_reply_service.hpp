#pragma once
// A service on 127.0.0.1 that answers each connection with scripted raw
// bytes and then closes it: for replies no well-behaved server library will
// send, such as a body shorter than its Content-Length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::common::testing {

class RawReplyService {
 public:
  // Every connection gets `reply` after its request has been read whole.
  explicit RawReplyService(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyService() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawReplyService(const RawReplyService&) = delete;
  RawReplyService& operator=(const RawReplyService&) = delete;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      read_request(c);
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        const ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  // Headers up to the blank line, then as many body bytes as Content-Length says.
  static void read_request(int c) {
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
          if (auto at = in.find(name); at != std::string::npos && at < end)
            length = std::stoul(in.substr(at + std::char_traits<char>::length(name)));
        want = end + 4 + length;
      }
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A head that promises a 100-byte body, of which 12 bytes follow before the
// connection closes.
inline std::string short_body_reply(const std::string& status_line, const std::string& headers = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n" + headers +
         "Connection: close\r\n\r\n{\"message\": ";
}

}  // namespace velmora::common::testing
