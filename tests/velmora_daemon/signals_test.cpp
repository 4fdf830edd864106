// The stop signals in a process of their own (a death test's child, which
// blocks them before it starts the watcher, as the daemon's first code does):
// the first requests the stop, its repeat within a second is the same signal
// delivered twice, and a repeat a second or more later ends the process as
// the signal's default would.
#include "velmora_daemon/signals/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velmora::daemon::signals {
namespace {

using namespace std::chrono_literals;

// Until the first signal is taken (a hung watcher ends the child with 3).
void wait_requested() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!requested()) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
    std::this_thread::sleep_for(5ms);
  }
}

// Whether `sig` waits in the process's pending set, not yet taken.
bool pending(int sig) {
  sigset_t set;
  sigemptyset(&set);
  return ::sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

// Sends `sig`, then again `repeat_after` once the stop was requested. Exits
// 0 when the process lives on after the watcher took the repeat.
[[noreturn]] void signal_twice(int sig, std::chrono::milliseconds repeat_after) {
  block_signals();
  install();
  ::kill(::getpid(), sig);
  wait_requested();
  if (signal_number() != sig) std::_Exit(4);
  std::this_thread::sleep_for(repeat_after);
  ::kill(::getpid(), sig);
  for (int i = 0; i < 12000 && pending(sig); ++i) std::this_thread::sleep_for(5ms);
  // Taken: a repeat that ends the process has done so by now, or soon.
  std::this_thread::sleep_for(repeat_after < 1s ? 200ms : 60s);
  std::_Exit(0);
}

TEST(StopSignals, ARepeatWithinASecondChangesNothingALaterOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(signal_twice(sig, 0ms), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(signal_twice(sig, 1100ms), ::testing::KilledBySignal(sig), "");
  }
}

}  // namespace
}  // namespace velmora::daemon::signals
