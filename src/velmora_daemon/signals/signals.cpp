#include "velmora_daemon/signals/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "velmora_common/log.hpp"

namespace velmora::daemon::signals {

namespace {

constexpr std::string_view kTarget = "velmora_daemon";
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A signal sent to a process group reaches the daemon twice when a parent
// forwards it too (make does, for SIGTERM): only a repeat a second or more
// after the first is someone asking again.
constexpr std::int64_t kRepeatAfterMs = 1000;

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct State {
  std::mutex stop_mu;  // over `stop`, which forget() replaces
  std::stop_source stop;
  std::atomic<int> first{0};
  // When the first signal of each kind came (monotonic ms), 0 before one.
  std::atomic<std::int64_t> first_ms[NSIG] = {};
  std::mutex mu;  // held while subscribers are called
  std::map<unsigned long, std::function<void(int)>> subscribers;
  unsigned long next_id = 1;
  int pending = 0;  // a signal that came while nobody was subscribed
};

State& state() {
  static auto* s = new State;  // never destroyed: the watcher outlives main
  return *s;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Asked again: the process ends as the signal's default would end it.
[[noreturn]] void end_now(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);  // not reached
}

// Whether `sig` is news: the first of its kind, not its repeat within a
// second; a later repeat ends the process here. Only the watcher calls it.
bool first_of_its_kind(int sig) {
  const std::int64_t now = std::max<std::int64_t>(monotonic_ms(), 1);
  std::int64_t first = 0;
  if (state().first_ms[sig].compare_exchange_strong(first, now)) return true;
  if (now - first < kRepeatAfterMs) return false;
  end_now(sig);
}

// The signals stay blocked here as everywhere: sigwaitinfo takes one that
// is pending, whenever it came, so nothing runs in a handler and anything a
// subscriber starts has them blocked like every other thread.
void watch() {
  const sigset_t set = stop_signals();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      VLOG_ERROR(kTarget, "cannot wait for signals; they are no longer taken", log::disp("error", std::strerror(errno)));
      return;
    }
    if (!first_of_its_kind(sig)) continue;
    auto& s = state();
    int expected = 0;
    if (s.first.compare_exchange_strong(expected, sig)) {
      std::lock_guard stop_lock(s.stop_mu);
      s.stop.request_stop();
    }
    VLOG_INFO(kTarget, "ending on a signal", log::num("signal", static_cast<std::int64_t>(sig)));
    std::lock_guard lock(s.mu);
    if (s.subscribers.empty()) s.pending = sig;
    for (auto& [_, f] : s.subscribers) {
      try {
        f(sig);
      } catch (const std::exception& e) {
        VLOG_ERROR(kTarget, "a signal subscriber failed", log::disp("error", e.what()));
      } catch (...) {
        VLOG_ERROR(kTarget, "a signal subscriber failed", log::disp("error", "unknown exception"));
      }
    }
  }
}

}  // namespace

void block_signals() noexcept {
  const sigset_t set = stop_signals();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)state();
    // Started with the caller's mask, which holds the signals blocked.
    block_signals();
    std::thread(watch).detach();
  });
}

std::stop_token stop_token() {
  auto& s = state();
  std::lock_guard lock(s.stop_mu);
  return s.stop.get_token();
}
bool requested() { return state().first.load() != 0; }
int signal_number() { return state().first.load(); }

void forget() {
  auto& s = state();
  std::scoped_lock lock(s.stop_mu, s.mu);
  s.stop = std::stop_source();
  s.first = 0;
  for (auto& t : s.first_ms) t = 0;
  s.pending = 0;
}

Subscription subscribe(std::function<void(int)> on_signal) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const unsigned long id = s.next_id++;
  // A signal that found nobody to tell (one during the start) is passed on
  // to the first who asks.
  if (const int sig = std::exchange(s.pending, 0); sig != 0) on_signal(sig);
  s.subscribers.emplace(id, std::move(on_signal));
  return Subscription(id);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Subscription old(id_);  // unsubscribed as it goes
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() {
  if (id_ == 0) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.subscribers.erase(id_);
}

}  // namespace velmora::daemon::signals
