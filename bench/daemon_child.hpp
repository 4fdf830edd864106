#pragma once
// The child side of a bench's `velmora-daemon --mcp`: called right after
// fork, it wires the pipes and the log, gives the daemon a root of its own
// (library, home, no self-update, the stand-in ML worker of bench/startup
// first on PATH) and runs it. Needs VELMORA_BENCH_UV_DIR.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::bench {

// `stdin_fd` and `stdout_fd` become the daemon's stdin and stdout, `log` its
// stderr; `close_fds` are the parent's ends of the pipes. Never returns.
[[noreturn]] inline void exec_bench_daemon(const char* daemon, const std::filesystem::path& root,
                                           const std::filesystem::path& log, int stdin_fd, int stdout_fd,
                                           std::initializer_list<int> close_fds,
                                           const std::vector<std::string>& args = {}) {
  ::dup2(stdin_fd, 0);
  ::dup2(stdout_fd, 1);
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(err, 2);
  for (const int fd : close_fds) ::close(fd);
  ::setenv("VELMORA_ROOT", root.c_str(), 1);
  ::setenv("VELMORA_LIBRARY", (root / "library").c_str(), 1);
  ::setenv("VELMORA_ML_WORKER_CRATE", root.c_str(), 1);
  ::setenv("VELMORA_AUTO_UPDATE", "off", 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  const std::string path = std::string(VELMORA_BENCH_UV_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(daemon), const_cast<char*>("--mcp")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(daemon, argv.data());
  ::_exit(127);
}

// The peak resident memory of process `pid` (VmHWM), in KiB; 0 when unread.
inline long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace velmora::bench
