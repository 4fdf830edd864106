#include "velmora_daemon/mcp/mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::daemon::mcp {

Mailbox::Mailbox(asio::io_context& io) : io_(&io), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::deliver(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    if (!io_) return;
    answers_.push_back(std::move(answer));
    if (std::exchange(signalled_, true)) return;
  }
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Mailbox::take(std::vector<Answer>& taken) {
  std::lock_guard lock(mutex_);
  taken.swap(answers_);
  signalled_ = false;
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

HeldRequest::~HeldRequest() {
  try {
    mailbox_->deliver(Answer{std::string(), flight_, std::nullopt, nullptr});
  } catch (...) {
    // Out of memory: the bytes stay counted, which only slows the reading.
  }
}

}  // namespace velmora::daemon::mcp
