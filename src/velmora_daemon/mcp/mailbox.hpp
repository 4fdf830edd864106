#pragma once
// How the threads that end requests hand their ends to the connection's
// loop: the request's record as the loop keeps it (Flight), what comes back
// (Answer), and the queue between them (Mailbox). Only the loop reads a
// Flight, except its stop source, which the call's thread reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

// One request that will be answered later: a tool call on the pool, a
// tasks/result waiting for its task, or a line being read in full elsewhere;
// or the request of a task-mode call while its work holds it.
struct Flight {
  std::stop_source stop;
  bool dropped = false;                  // the client gave it up: its answer is not sent
  bool reading = false;                  // a line read in full on a reader thread
  bool task = false;                     // a task's work holds the request; nothing is answered
  std::optional<PendingResult> pending;  // a tasks/result wait
  // Counted against the bound until its end comes back: its line's bytes and
  // what its value takes at most (a tool call, a line being read, a task's
  // request).
  std::size_t held = 0;
};

// A line read in full on a reader thread, for the loop: what the quick look
// would have said of it, and the value of a tools/call (of anything else
// nothing is kept).
struct ReadLine {
  LineClass c;
  std::optional<JsonRpcRequest> call;
};

// A request's end, made on the thread that ended it: its answer line;
// nothing when the call saw it was given up before it ran, or for a
// tasks/result wait whose task ended; or a line read in full.
struct Answer {
  std::string key;  // the id's JSON text
  std::shared_ptr<Flight> flight;
  std::optional<std::string> line;
  std::unique_ptr<ReadLine> read;
};

// Answers are gathered: the first of a batch writes to an eventfd the loop
// watches, and the loop takes every answer queued by the time it looks, so
// it is woken once for all the answers that come while it is busy. (A post
// to Asio from another thread would re-arm its interrupter through
// epoll_ctl for every answer.) Once closed nothing more is taken, so a call
// that ends after serving has ended finds no loop and its answer is dropped.
// Thread-safe.
class Mailbox {
 public:
  explicit Mailbox(asio::io_context& io);
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Readable while answers wait; negative when it could not be made.
  [[nodiscard]] int fd() const { return fd_; }

  // Work for the loop through Asio's own queue (the input thread's chunks, a
  // signal).
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex_);
    if (io_) asio::post(*io_, std::forward<F>(f));
  }

  void deliver(Answer answer);

  // On the loop, once the eventfd was read: swaps the answers queued for
  // `taken` (empty, its room reused). An answer after it writes again.
  void take(std::vector<Answer>& taken);

  void close();

 private:
  std::mutex mutex_;
  asio::io_context* io_;
  const int fd_;
  std::vector<Answer> answers_;
  bool signalled_ = false;  // the eventfd was written for the answers queued
};

// A task-mode call's request while its work holds it (its line or its
// value): once the work lets go of it, the loop hears of it and counts its
// bytes no more.
class HeldRequest {
 public:
  HeldRequest(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<Flight> flight)
      : mailbox_(std::move(mailbox)), flight_(std::move(flight)) {}
  ~HeldRequest();
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace velmora::daemon::mcp
