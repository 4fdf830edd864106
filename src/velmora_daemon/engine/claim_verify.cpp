#include "velmora_daemon/engine/claim_verify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "velmora_common/process.hpp"

extern char** environ;

namespace velmora::daemon::engine {

namespace {

using common::IoError;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string os_text(int err) { return IoError::from_errno(err).text; }

std::expected<void, int> reap(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A group of its own, so a cancel also ends whatever the verifier started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both pipes, read ends first; closed on every path.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

}  // namespace

std::vector<std::string> claim_verify_arguments(std::string_view claim_id, const std::optional<std::string>& workspace) {
  return {"--format", "json", "claim", "verify", "one", std::string(claim_id), "--workspace", workspace.value_or(".")};
}

std::expected<VerifierRun, VerifierRunError> run_verifier(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, std::stop_token stop) {
  auto spawn_error = [](int err) { return std::unexpected(VerifierRunError{VerifierRunError::Kind::Spawn, os_text(err)}); };
  if (stop.stop_requested()) return std::unexpected(VerifierRunError{VerifierRunError::Kind::Cancelled, {}});

  auto waker = common::Waker::create();
  if (!waker) return std::unexpected(VerifierRunError{VerifierRunError::Kind::Spawn, waker.error().text});
  Pipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) return spawn_error(errno);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipes.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, pipes.err[1], STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  if (rc != 0) return spawn_error(rc);

  std::stop_callback on_stop(stop, [&w = *waker] { w.wake(); });

  VerifierRun run;
  std::optional<int> read_errno;
  bool cancelled = false;
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  int* fds[2] = {&pipes.out[0], &pipes.err[0]};
  char buf[65536];
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    pollfd p[3] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    if (p[2].revents != 0) {
      cancelled = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        close_fd(*fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        read_errno = errno;
      }
    }
    if (read_errno) break;
  }
  // A cancel, and a read that failed part-way, end the whole group: nothing
  // would drain its pipes any more. The group outlives its leader while the
  // leader is an unreaped zombie, so the id cannot have been reused.
  if (cancelled || read_errno) ::kill(-pid, SIGKILL);
  close_fd(pipes.out[0]);
  close_fd(pipes.err[0]);
  auto reaped = reap(pid);
  if (cancelled) return std::unexpected(VerifierRunError{VerifierRunError::Kind::Cancelled, {}});
  if (read_errno) return spawn_error(*read_errno);
  if (!reaped) return spawn_error(reaped.error());
  return run;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char c = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the maximal valid prefix counts as one
    }
    i += k;
  }
  return out;
}

std::expected<nlohmann::json, mcp::McpError> run_claim_verify(const std::filesystem::path& program,
                                                              std::string_view claim_id,
                                                              const std::optional<std::string>& workspace,
                                                              std::stop_token stop) {
  auto run = run_verifier(program, claim_verify_arguments(claim_id, workspace), std::move(stop));
  if (!run) {
    if (run.error().kind == VerifierRunError::Kind::Cancelled) {
      return std::unexpected(
          mcp::kind_error(mcp::codes::kInternalError, "claim verification cancelled", kClaimVerifyCancelled));
    }
    return std::unexpected(mcp::kind_error(mcp::codes::kInternalError,
                                           "spawn " + program.string() + ": " + run.error().text,
                                           kClaimVerifySpawnFailure));
  }
  try {
    return nlohmann::json::parse(run->stdout_bytes);
  } catch (const nlohmann::json::exception& e) {
    mcp::McpError err =
        mcp::kind_error(mcp::codes::kInternalError, std::string("parse envelope: ") + e.what(), kClaimVerifyParseFailure);
    (*err.data)["stderr"] = utf8_lossy(run->stderr_bytes);
    return std::unexpected(std::move(err));
  }
}

}  // namespace velmora::daemon::engine
