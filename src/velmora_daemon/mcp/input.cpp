/*
 * Prepares a descriptor for an event loop, and reads one that epoll refuses on a thread. Loop and
 * thread meet in two flags under one mutex: want_more sets want_, and the thread clears it, reads
 * one chunk unlocked and delivers it. The thread ends at end of input, on an error or when
 * stopped.
 */
#include "velmora_daemon/mcp/input.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "velmora_common/log.hpp"

namespace velmora::daemon::mcp {

namespace {
constexpr std::string_view kTarget = "velmora_daemon::mcp";
}

bool pollable(int fd, std::uint32_t events) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  epoll_event ev{};
  ev.events = events;
  const bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  ::close(ep);
  return ok;
}

NonBlocking::NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
  if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) (void)::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
}

NonBlocking::~NonBlocking() {
  // The flags belong to the open file description, so other processes sharing it would otherwise
  // be left with O_NONBLOCK.
  if (flags_ >= 0) (void)::fcntl(fd_, F_SETFL, flags_);
}

// The thread may run at once, so thread_ is declared after the mutex and flags it uses.
InputThread::InputThread(int fd, Deliver deliver)
    : thread_([this, fd, deliver = std::move(deliver)] { run_guarded(fd, deliver); }) {}

InputThread::~InputThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void InputThread::want_more() {
  {
    std::lock_guard lock(mutex_);
    want_ = true;
  }
  wake_.notify_all();
}

void InputThread::run_guarded(int fd, const Deliver& deliver) {
  try {
    run(fd, deliver);
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "the input's reader failed", log::disp("error", e.what()));
    try {
      // An exception leaving the thread would end the process, so one from this call is swallowed.
      deliver(std::string(), ENOMEM);
    } catch (...) {
    }
  }
}

void InputThread::run(int fd, const Deliver& deliver) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return want_ || stop_; });
      if (stop_) return;
      // Cleared before reading, so a request made during the read gets another chunk.
      want_ = false;
    }
    ssize_t n;
    do {
      n = ::read(fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      deliver(std::string(), errno);
      return;
    }
    deliver(std::string(chunk.data(), static_cast<std::size_t>(n)), 0);
    if (n == 0) return;
  }
}

}  // namespace velmora::daemon::mcp
