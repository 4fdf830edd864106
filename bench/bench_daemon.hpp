#pragma once
// The parent side of a bench's `velmora-daemon --mcp`: the daemon over a
// root on pipes (its stderr in a log), one JSON-RPC line at a time, and its
// exit status once stdin is closed. Any failure ends the bench with a
// message. Needs VELMORA_BENCH_DAEMON and VELMORA_BENCH_UV_DIR; the env
// variable named by `daemon_env` (when set) runs another build instead.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_child.hpp"

namespace velmora::bench {

[[noreturn]] inline void bench_failed(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::exit(1);
}

class BenchDaemon {
 public:
  BenchDaemon(const char* bench, const char* daemon_env, const std::filesystem::path& root,
              const std::filesystem::path& log, const std::vector<std::string>& args = {})
      : bench_(bench) {
    int in[2], out[2];
    // Close-on-exec, so a second daemon does not hold this one's stdin open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) bench_failed(bench_, "pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* daemon = std::getenv(daemon_env) ? std::getenv(daemon_env) : VELMORA_BENCH_DAEMON;
      exec_bench_daemon(daemon, root, log, in[0], out[1], {in[1], out[0]}, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;
  ~BenchDaemon() {
    if (pid_ > 0) (void)end();
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    std::lock_guard lock(send_mu_);
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) bench_failed(bench_, "write to the daemon");
  }
  // The next line the daemon wrote; fails the bench when it closes stdout.
  // One reader at a time (answer() sees to that).
  std::string line() {
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      // No answer for minutes is a daemon that hangs: fail rather than wait.
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 600'000) == 0) bench_failed(bench_, "no answer from the daemon within 600 s");
      char b[65536];
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) bench_failed(bench_, "the daemon closed its output");
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The answer to request `id` (notifications and other calls' answers in
  // between are kept for their callers). Several threads may wait at once:
  // one reads while the others wait for it.
  std::string answer(long id) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        std::string l = std::move(it->second);
        answers_.erase(it);
        return l;
      }
      if (reading_) {
        read_cv_.wait(lock);
        continue;
      }
      reading_ = true;
      lock.unlock();
      std::string l = line();
      lock.lock();
      reading_ = false;
      if (const long got = id_of(l); got >= 0) answers_[got] = std::move(l);
      read_cv_.notify_all();
    }
  }
  void initialize() {
    send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})");
    if (answer(1).find("\"result\"") == std::string::npos) bench_failed(bench_, "no initialize answer");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  // tools/call of `tool` with `arguments` (a JSON object) as request `id`:
  // the answer line in `reply`, the time to it in seconds returned.
  double call(long id, const std::string& tool, const std::string& arguments, std::string& reply) {
    const auto t0 = std::chrono::steady_clock::now();
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}");
    reply = answer(id);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  static bool is_error(const std::string& reply) {
    return reply.find("\"isError\":true") != std::string::npos || reply.find("\"error\":{") != std::string::npos;
  }
  // Closes stdin and waits for the exit status (-1: not a normal exit).
  int end() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(from_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // A response's id: right after its opening brace, or last in an error
  // line (as the daemon writes them); -1 for anything else.
  static long id_of(const std::string& l) {
    std::size_t at = std::string::npos;
    if (l.starts_with(R"({"id":)")) {
      at = 6;
    } else if (l.starts_with(R"({"error":)")) {
      at = l.rfind(R"(,"id":)");
      if (at != std::string::npos) at += 6;
    }
    return at == std::string::npos ? -1 : std::strtol(l.c_str() + at, nullptr, 10);
  }

  const char* bench_;
  std::mutex send_mu_, mu_;
  std::condition_variable read_cv_;
  bool reading_ = false;
  std::map<long, std::string> answers_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace velmora::bench
