#pragma once
// The client's two descriptors as the connection's loop uses them, and the
// one owner of them: the input read a chunk at a time when the loop asks for
// one, the answers written as the output takes them, and the output watched
// for the client's end to close. The descriptors stay the caller's; their
// file status flags are given back as they were.
//
// Input: a pipe, socket or terminal is made non-blocking and read through
// Asio, which tries the read at once and otherwise waits for the descriptor
// without re-arming it in epoll; an input that cannot be polled (a regular
// file, /dev/null) is read with blocking reads on a thread of its own, one
// chunk each time the loop asks, so the loop's bounds hold for it too.
//
// Output: lines are queued in the order they become ready and each write
// gathers every line queued by then (up to what one writev takes), a few
// writes a turn, then the rest after the loop's other work. When the pipe is
// full the transport waits for it to take more. A regular file is written
// directly.
//
// Everything runs on the loop's thread (the input thread only posts to it).
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_daemon/mcp/input.hpp"
#include "velmora_daemon/mcp/mailbox.hpp"
#include "velmora_daemon/mcp/output.hpp"

namespace velmora::daemon::mcp {

class Transport {
 public:
  // What the transport tells the connection, on the loop's thread.
  class Events {
   public:
    // A read's result: bytes, nothing at the end of the input, or an errno.
    virtual void on_input(std::string_view bytes, int error) = 0;
    // A flush has written what the output took.
    virtual void on_flushed() = 0;
    // A write failed: nothing more reaches the client (logged here).
    virtual void on_output_failed() = 0;
    // The client's end of the output closed (watched for on request).
    virtual void on_output_closed() = 0;

   protected:
    ~Events() = default;
  };

  Transport(asio::io_context& io, const std::shared_ptr<Mailbox>& mailbox, int in_fd, int out_fd, Events& events);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Asks for the next chunk of input; at most one read is under way.
  void read();
  [[nodiscard]] bool read_under_way() const { return read_asked_; }

  // Queues a line; nothing is written until flush(). Dropped once the
  // output failed. The loop's own answers go before the calls' (output.hpp).
  using Lane = OutputQueue::Lane;
  void send(std::string line, Lane lane = Lane::Calls);
  // Writes what the output takes now; the rest once it takes more.
  void flush();
  // Bytes of answers waiting to be written, newlines included.
  [[nodiscard]] std::size_t waiting_bytes() const { return out_.bytes(); }
  [[nodiscard]] bool drained() const { return out_.empty() || broken_; }
  [[nodiscard]] bool broken() const { return broken_; }
  // Every line dropped, and nothing more sent: the client is gone.
  void drop_all();
  // Every line dropped but one part-written; true when there is one.
  bool keep_line_under_way();

  // Whether no answer can reach the client any more: a write failed, or its
  // end of the output is closed (poll reports POLLERR on a pipe without a
  // reader, POLLHUP on a socket or terminal hung up).
  [[nodiscard]] bool output_gone() const;
  // Calls on_output_closed once the client's end of the output closes.
  void watch_output();

 private:
  void read_some();
  void schedule_flush();
  void wait_writable();

  asio::io_context& io_;
  Events& events_;
  const int in_fd_;
  const int out_fd_;
  const bool out_pollable_;
  std::optional<NonBlocking> in_flags_;
  std::optional<NonBlocking> out_flags_;
  std::optional<asio::posix::stream_descriptor> in_desc_;
  std::optional<asio::posix::stream_descriptor> out_desc_;
  std::optional<InputThread> input_thread_;  // an input that cannot be polled
  std::vector<char> chunk_ = std::vector<char>(kReadChunk);
  bool read_asked_ = false;

  OutputQueue out_;
  bool flush_posted_ = false;
  bool out_waiting_ = false;  // for the output to take more
  bool watching_ = false;     // for the client's end of the output to close
  bool broken_ = false;       // a write failed
};

}  // namespace velmora::daemon::mcp
