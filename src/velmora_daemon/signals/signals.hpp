#pragma once
// The process's stop signals. SIGTERM, SIGINT and SIGHUP end the daemon
// normally, whenever they come: during the start-up re-index, while serving,
// in either mode. The first signal requests the process-wide stop; what is
// under way stops at its next boundary, saves what is whole, closes the index
// files and the process exits 0. A second signal of the same kind, a second
// or more after the first, ends the process at once; one sooner is the same
// signal delivered twice (to the process group and by a parent passing it
// on).
//
// No handler is installed: the signals stay blocked in every thread and one
// thread of this module takes them with sigwaitinfo. A handler would run
// only where a thread lets it, and under ThreadSanitizer not even then
// (docs/testing.md, "Signals under ThreadSanitizer").
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace velmora::daemon::signals {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts later. A process that takes the signals through install()
// does this in its first code, before any thread exists (the daemon from
// .preinit_array): a thread that has them unblocked would take a signal's
// default action. One that comes while the process starts waits, pending,
// until install() takes it.
void block_signals() noexcept;

// Starts the watching thread, the one thread that takes the three signals;
// later calls do nothing. A signal pending from before is taken at once.
void install();

// Requested at the first signal.
[[nodiscard]] std::stop_token stop_token();
[[nodiscard]] bool requested();
// The first signal's number, 0 before one came.
[[nodiscard]] int signal_number();

// Forgets every signal taken so far: the stop is no longer requested (later
// stop_token() calls hand out a fresh one) and the next signal of any kind
// is a first. For a process that serves more than once, as a test program
// does (the daemon serves once); call it while no signal is on its way.
void forget();

// Calls `on_signal` with the signal's number from the watching thread at
// each signal (the first of each kind; a second one ends the process), and
// at once for one that came while nobody was subscribed. Removed when the
// returned handle is destroyed (which waits for a call under way).
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;

 private:
  friend Subscription subscribe(std::function<void(int)> on_signal);
  explicit Subscription(unsigned long id) : id_(id) {}
  unsigned long id_ = 0;
};
[[nodiscard]] Subscription subscribe(std::function<void(int)> on_signal);

}  // namespace velmora::daemon::signals
