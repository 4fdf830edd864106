#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "velmora_daemon/daemon_main.hpp"
#include "velmora_daemon/signals/signals.hpp"

namespace {

// Run by the dynamic loader before any library's constructors, so before
// any thread exists: SIGTERM, SIGINT and SIGHUP are blocked in every thread
// of the process and wait until the signal watcher takes them, and one that
// comes while it starts ends it as one that comes later does.
void block_stop_signals(int, char**, char**) { velmora::daemon::signals::block_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*g_block_stop_signals)(int, char**, char**) = &block_stop_signals;

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena a core rather than eight: with up to 128 pool threads
  // the default keeps a few MiB of freed memory in each of 64 arenas, which
  // no trim gives back.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  int status = velmora::daemon::run_daemon(argc, argv);
  // Background tasks are still running; end the process without running
  // static destructors underneath them. Only the standard streams need
  // flushing (the log file was drained by run_daemon).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
