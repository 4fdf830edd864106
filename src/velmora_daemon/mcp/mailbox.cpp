/*
 * Queues ends under a mutex and wakes the loop through an eventfd, written once per batch: the
 * flag raised by the first delivery stays up until take() clears it.
 */
#include "velmora_daemon/mcp/mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::daemon::mcp {

Mailbox::Mailbox(asio::io_context& io) : io_(&io), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::deliver(Ended ended) {
  {
    std::lock_guard lock(mutex_);
    if (!io_) return;
    ended_.push_back(std::move(ended));
    if (std::exchange(signalled_, true)) return;
  }
  const std::uint64_t one = 1;
  // A write lost to a signal would leave the flag up and the loop asleep, so it is tried again.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Mailbox::take(std::vector<Ended>& taken) {
  std::lock_guard lock(mutex_);
  taken.swap(ended_);
  signalled_ = false;
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

HeldRequest::~HeldRequest() {
  try {
    mailbox_->deliver(Ended{flight_, std::monostate{}});
  } catch (...) {
    // Out of memory: the bytes stay counted, which only slows the reading.
  }
}

}  // namespace velmora::daemon::mcp
