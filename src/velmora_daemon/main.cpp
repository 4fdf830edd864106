#include <cstdio>
#include <cstdlib>

#include "velmora_daemon/daemon_main.hpp"

int main(int argc, char** argv) {
  int status = velmora::daemon::run_daemon(argc, argv);
  // Background tasks are still running; end the process without running
  // static destructors underneath them. Only the standard streams need
  // flushing (the log file was drained by run_daemon).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
