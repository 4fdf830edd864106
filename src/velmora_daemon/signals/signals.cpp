#include "velmora_daemon/signals/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "velmora_common/log.hpp"

namespace velmora::daemon::shutdown {

namespace {

constexpr std::string_view kTarget = "velmora_daemon";
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
// When each signal first came (CLOCK_MONOTONIC, ms; 0: not yet).
std::atomic<std::int64_t> g_first_ms[65] = {};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// A signal sent to a process group reaches the daemon twice when a parent
// forwards it too (make does, for SIGTERM): only a repeat a second or more
// after the first is someone asking again.
constexpr std::int64_t kRepeatAfterMs = 1000;

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

extern "C" void on_signal(int sig) {
  if (sig > 0 && sig < 65) {
    const std::int64_t now = std::max<std::int64_t>(monotonic_ms(), 1);
    std::int64_t first = 0;
    if (!g_first_ms[sig].compare_exchange_strong(first, now)) {
      if (now - first < kRepeatAfterMs) return;
      // Asked again: the process ends as the signal's default.
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      return;
    }
  }
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

struct State {
  std::stop_source stop;
  std::atomic<int> first{0};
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

// Takes the signals only while it waits on the pipe, so anything it starts
// from a subscriber has them blocked like every other thread.
void watch() {
  const sigset_t set = stop_signals();
  for (;;) {
    unsigned char b = 0;
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const ssize_t n = ::read(g_pipe[0], &b, 1);
    const int error = errno;
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (n < 0 && error == EINTR) continue;
    if (n <= 0) return;
    auto& s = state();
    int expected = 0;
    if (s.first.compare_exchange_strong(expected, b)) s.stop.request_stop();
    VLOG_INFO(kTarget, "ending on a signal", log::num("signal", static_cast<std::int64_t>(b)));
    std::lock_guard lock(s.mu);
    if (s.subscribers.empty()) s.pending = b;
    for (auto& [_, f] : s.subscribers) {
      try {
        f(b);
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
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    (void)state();
    // The handler first: the watcher unblocks the signals as it starts.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    std::thread(watch).detach();
  });
}

std::stop_token stop_token() { return state().stop.get_token(); }
bool requested() { return state().first.load() != 0; }
int signal_number() { return state().first.load(); }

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

}  // namespace velmora::daemon::shutdown
