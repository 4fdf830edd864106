#pragma once
// Runs the built velmora-daemon as a child process with an environment of the
// test's choosing (nothing inherited), stdin from `stdin_path` (/dev/null
// unless given), and stdout and stderr captured.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

struct RunResult {
  int exit_code = -1;  // -1 when a signal ended the child
  std::string out, err;
};

// The daemon's argv and envp for posix_spawn; the strings live here.
// `launcher`, when given, is a command that runs the daemon (its path first);
// `binary` is the daemon's executable, the built one unless given.
struct SpawnArgs {
  SpawnArgs(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& launcher = {}, const std::string& binary = VELMORA_DAEMON_BIN) {
    argv_s = launcher;
    argv_s.push_back(binary);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
};

// `watch`, when given, is called with the child's pid and what it has
// written so far, after each read and every 50 ms while it runs.
using Watch = std::function<void(pid_t, const RunResult&)>;

inline RunResult run_daemon_binary(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::string& stdin_path = "/dev/null", const Watch& watch = {},
                                   const std::vector<std::string>& launcher = {},
                                   const std::string& binary = VELMORA_DAEMON_BIN) {
  SpawnArgs spawn(args, env, launcher, binary);
  auto& argv = spawn.argv;
  auto& envp = spawn.envp;

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (watch) watch(pid, r);
    if (::poll(fds, 2, watch ? 50 : -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace velmora::testing
