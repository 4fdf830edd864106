// Why the daemon takes its stop signals with sigwaitinfo and installs no
// handler: under ThreadSanitizer a handler does not run when its signal
// comes. TSan's own handler notes the signal and the program's runs when
// that thread next passes through one of TSan's interceptors. A thread
// blocked in a read that the kernel restarts (SA_RESTART) passes through
// none, so a handler that would wake it, by writing to the pipe it reads,
// never runs: the signal is held for as long as nothing else wakes that
// thread. sigwaitinfo takes a blocked signal from the kernel with no handler
// at all, so there is nothing for TSan to hold.
//
// The program sends itself SIGTERM three ways and prints what became of
// each. It fails when sigwaitinfo does not take a signal (sent while it
// waits, or pending from before it waits), or when the handler's route
// does not do what this build is known to do: taken in a plain build, held
// under ThreadSanitizer. A build whose TSan takes it has outgrown the note
// in docs/testing.md ("Signals under ThreadSanitizer").
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#endif

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_taken{0};
std::atomic<pid_t> g_reader{0};
int g_pipe[2] = {-1, -1};

sigset_t term_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Whether g_taken turns to SIGTERM within `bound`; a held signal stays held,
// so the bound only keeps the run short.
bool taken_within(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_taken.load() != SIGTERM && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return g_taken.exchange(0) == SIGTERM;
}

void take_with_sigwaitinfo() {
  const sigset_t set = term_only();
  siginfo_t info{};
  g_taken = ::sigwaitinfo(&set, &info);
}

extern "C" void on_term(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
}

// The daemon's former watcher: the handler writes the signal to a pipe and
// this thread, the only one with the signal unblocked, reads it.
void take_through_a_handler() {
  g_reader = static_cast<pid_t>(::syscall(SYS_gettid));
  const sigset_t set = term_only();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  unsigned char b = 0;
  if (::read(g_pipe[0], &b, 1) == 1) g_taken = b;
}

// Once `tid` is blocked in the read system call.
void wait_until_in_read(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    std::ifstream in(file);
    long nr = -1;
    if (in >> nr && nr == SYS_read) return;
    std::this_thread::sleep_for(1ms);
  }
}

bool report(const char* what, bool taken, bool want) {
  std::printf("%-55s %s%s\n", what, taken ? "taken" : "held", taken == want ? "" : "  (unexpected)");
  return taken == want;
}

}  // namespace

int main() {
  // As the daemon does in its first code, before any thread exists.
  const sigset_t set = term_only();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  bool ok = true;

  std::thread(take_with_sigwaitinfo).detach();
  std::this_thread::sleep_for(100ms);  // waiting by now, most likely; taken either way
  ::kill(::getpid(), SIGTERM);
  ok &= report("sigwaitinfo, signal sent while it waits:", taken_within(30s), true);

  ::kill(::getpid(), SIGTERM);
  std::thread(take_with_sigwaitinfo).detach();
  ok &= report("sigwaitinfo, signal pending before it waits:", taken_within(30s), true);

  // Last: this thread keeps the signal unblocked, and under TSan never ends.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread(take_through_a_handler).detach();
  while (g_reader.load() == 0) std::this_thread::sleep_for(1ms);
  wait_until_in_read(g_reader.load());  // as the daemon's watcher was, nearly always
  ::kill(::getpid(), SIGTERM);
#ifdef UNDER_TSAN
  ok &= report("handler and pipe, SA_RESTART read (ThreadSanitizer):", taken_within(3s), false);
#else
  ok &= report("handler and pipe, SA_RESTART read:", taken_within(30s), true);
#endif
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
