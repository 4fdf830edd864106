#pragma once
// How the threads that end requests hand their ends to the connection's
// loop: what comes back (Ended) and the queue between them (Mailbox).
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_daemon/mcp/request_line.hpp"

namespace velmora::daemon::mcp {

// The loop's number for a request in flight (flights.hpp).
using FlightNo = std::uint64_t;

// A line the quick look did not take, read in full on a reader thread: what
// the quick look would have said of it, and the value of a tools/call (of
// anything else nothing is kept).
struct ReadLine {
  LineClass c;
  std::optional<JsonRpcRequest> call;
};

// A request's end, made on the thread that ended it: a call's answer line
// (or the -32700 line of a line read elsewhere that does not read); a line
// read elsewhere; or nothing (a call that saw it was given up before it ran,
// a tasks/result wait whose task ended, a task's work letting go of its
// request).
struct Ended {
  FlightNo flight = 0;
  std::variant<std::monostate, std::string, ReadLine> what;
};

// Ends are gathered: the first of a batch writes to an eventfd the loop
// watches, and the loop takes every end queued by the time it looks, so it
// is woken once for all the ends that come while it is busy. (A post to Asio
// from another thread would re-arm its interrupter through epoll_ctl for
// each.) Once closed nothing more is taken, so a call that ends after serving
// has ended finds no loop and its end is dropped. Thread-safe.
class Mailbox {
 public:
  explicit Mailbox(asio::io_context& io);
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Readable while ends wait; negative when it could not be made.
  [[nodiscard]] int fd() const { return fd_; }

  // Work for the loop through Asio's own queue (the input thread's chunks, a
  // signal).
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex_);
    if (io_) asio::post(*io_, std::forward<F>(f));
  }

  void deliver(Ended ended);

  // On the loop, once the eventfd was read: swaps the ends queued for
  // `taken` (empty, its room reused). An end after it writes again.
  void take(std::vector<Ended>& taken);

  void close();

 private:
  std::mutex mutex_;
  asio::io_context* io_;
  const int fd_;
  std::vector<Ended> ended_;
  bool signalled_ = false;  // the eventfd was written for the ends queued
};

// A task-mode call's request while its work holds it (its line or its
// value): once the work lets go of it, the loop hears of it and counts its
// bytes no more.
class HeldRequest {
 public:
  HeldRequest(std::shared_ptr<Mailbox> mailbox, FlightNo flight) : mailbox_(std::move(mailbox)), flight_(flight) {}
  ~HeldRequest();
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  FlightNo flight_;
};

}  // namespace velmora::daemon::mcp
