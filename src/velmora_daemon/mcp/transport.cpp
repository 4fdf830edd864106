#include "velmora_daemon/mcp/transport.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "velmora_common/log.hpp"

namespace velmora::daemon::mcp {

namespace {
constexpr std::string_view kTarget = "velmora_daemon::mcp";
// Writes made in one go before the loop looks at its other work.
constexpr int kWritesPerTurn = 16;
}  // namespace

Transport::Transport(asio::io_context& io, const std::shared_ptr<Mailbox>& mailbox, int in_fd, int out_fd,
                     Events& events)
    : io_(io), events_(events), in_fd_(in_fd), out_fd_(out_fd), out_pollable_(pollable(out_fd, EPOLLOUT)) {
  if (pollable(in_fd, EPOLLIN)) {
    in_flags_.emplace(in_fd_);
    in_desc_.emplace(io_, in_fd_);
  } else {
    // Its chunks come through the mailbox, which drops them once serving ends.
    input_thread_.emplace(in_fd_, [mailbox, this](std::string chunk, int error) {
      mailbox->post([this, chunk = std::move(chunk), error] {
        read_asked_ = false;
        events_.on_input(chunk, error);
      });
    });
  }
  if (out_pollable_) {
    out_flags_.emplace(out_fd_);
    out_desc_.emplace(io_, out_fd_);
  }
}

Transport::~Transport() {
  input_thread_.reset();
  // The descriptors belong to the caller.
  if (in_desc_) (void)in_desc_->release();
  if (out_desc_) (void)out_desc_->release();
}

void Transport::read() {
  if (read_asked_) return;
  read_asked_ = true;
  if (input_thread_) return input_thread_->want_more();
  read_some();
}

// Asio tries the read at once: what it reads is handled after the work
// already queued (the ends and writes that came meanwhile go first), and
// when there is nothing yet it waits for the descriptor without re-arming it
// in epoll (a wait of its own would, each time).
void Transport::read_some() {
  in_desc_->async_read_some(asio::buffer(chunk_), [this](const asio::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    read_asked_ = false;
    if (ec == asio::error::eof) return events_.on_input({}, 0);
    events_.on_input(std::string_view(chunk_.data(), ec ? 0 : n), ec ? ec.value() : 0);
  });
}

void Transport::send(std::string line, Lane lane) {
  if (broken_) return;
  out_.push(std::move(line), lane);
}

void Transport::flush() {
  // While the output is waited for, that wait writes.
  for (int turn = 0; !out_waiting_ && turn < kWritesPerTurn && !out_.empty() && !broken_;) {
    const ssize_t n = out_.write_to(out_fd_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_writable();
        break;
      }
      VLOG_ERROR(kTarget, "cannot write to the client; dropping further responses",
                 log::disp("error", std::strerror(errno)));
      broken_ = true;
      out_.clear();
      events_.on_output_failed();
      return;
    }
    ++turn;
  }
  if (!out_.empty() && !broken_ && !out_waiting_) schedule_flush();  // more than a turn's worth
  events_.on_flushed();
}

void Transport::schedule_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(io_, [this] {
    flush_posted_ = false;
    flush();
  });
}

void Transport::wait_writable() {
  if (!out_desc_) {
    // Not watchable, so it should never have refused: try again after the other work.
    schedule_flush();
    return;
  }
  out_waiting_ = true;
  out_desc_->async_wait(asio::posix::descriptor_base::wait_write, [this](const asio::error_code& ec) {
    out_waiting_ = false;
    if (!ec) flush();
  });
}

void Transport::drop_all() {
  broken_ = true;
  out_.clear();
}

bool Transport::keep_line_under_way() {
  if (broken_ || !out_.started()) return false;
  out_.keep_first();
  return true;
}

bool Transport::output_gone() const {
  if (broken_) return true;
  if (!out_pollable_) return false;
  pollfd p{out_fd_, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void Transport::watch_output() {
  if (!out_desc_ || watching_) return;
  watching_ = true;
  out_desc_->async_wait(asio::posix::descriptor_base::wait_error, [this](const asio::error_code& ec) {
    watching_ = false;
    if (ec) return;
    if (output_gone()) return events_.on_output_closed();
    watch_output();
  });
}

}  // namespace velmora::daemon::mcp
