#pragma once
// The client's input descriptor as the connection's loop reads it: made
// non-blocking for the connection when epoll can watch it, otherwise read
// by a thread of its own with blocking reads.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::daemon::mcp {

// The chunk a read of the input takes at most.
inline constexpr std::size_t kReadChunk = 65536;

// Whether epoll can watch the descriptor for `events`: pipes, sockets and
// terminals can, regular files and /dev/null cannot.
[[nodiscard]] bool pollable(int fd, std::uint32_t events);

// The descriptor's file status flags, made non-blocking for the connection
// and given back as they were.
class NonBlocking {
 public:
  explicit NonBlocking(int fd);
  ~NonBlocking();
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// Reads an input that epoll cannot watch with blocking reads, one chunk each
// time the loop asks, so the loop's backpressure holds for it too. A failure
// of the thread itself (out of memory) is delivered as a failed read, which
// ends serving, rather than ending the process.
class InputThread {
 public:
  using Deliver = std::function<void(std::string chunk, int error)>;  // empty chunk, no error: the end

  InputThread(int fd, Deliver deliver);
  ~InputThread();  // such inputs never wait long in a read, so this joins
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  void want_more();

 private:
  void run_guarded(int fd, const Deliver& deliver);
  void run(int fd, const Deliver& deliver);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool want_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::daemon::mcp
