/*
 * Starts programs with posix_spawnp and talks to them over pipes, in two ways: a child whose stdin
 * and stdout the caller writes and reads under a deadline, and a single run that collects stdout
 * and stderr until both end. Either child leads a process group of its own, so that one signal
 * reaches the group. For the first kind, a read or write is tried at once and polls only on
 * EAGAIN, along with an eventfd that can break the wait. The pid is held until the child is
 * reaped, which keeps the group id from being reused before a kill.
 */
#include "velmora_common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "velmora_common/log.hpp"

extern char** environ;

namespace velmora::common {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, text};
}

IoError IoError::from(const std::error_code& ec) { return IoError{ec.value(), ec.message()}; }

// Code 0 marks an error with no errno behind it.
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::debug() const {
  return "IoError { code: " + std::to_string(code) + ", text: " + log::debug_quote(text) + " }";
}

namespace {

// Resetting the variable makes a second close do nothing; otherwise it could hit a number since
// given to another file.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

PipeError os_error(int err) { return PipeError{PipeError::Kind::Os, IoError::from_errno(err)}; }

// Waits until `fd` reports `events`, the deadline passes or the waker fires.
std::expected<void, PipeError> wait_fd(int fd, short events, Deadline deadline, const Waker* waker) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      // Worked out afresh on each pass, so waits restarted after EINTR do not add up past the
      // deadline. With 1,500,000,000 ns left, ts becomes 1 s and 500,000,000 ns.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(PipeError{PipeError::Kind::TimedOut, {}});
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    const int n = ::ppoll(fds, waker ? 2 : 1, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Looked at before the data descriptor, so an interruption wins when both are ready. The waker
    // is not reset here: further waits fail the same way until reset() is called.
    if (waker && fds[1].revents != 0) return std::unexpected(PipeError{PipeError::Kind::Interrupted, {}});
    // Hang-up and error events count as ready too; the caller's next read or write then reports
    // what happened.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// SIGPIPE is sent to the writing thread; hold it blocked around our writes
// and swallow the one a write to a closed pipe raises, so a dead child
// gives EPIPE and never ends the daemon.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard is not ours, and the destructor leaves it
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      // Must come before the old mask returns, or the pending signal would be delivered then. The
      // zero timeout makes this return at once when there is nothing to take.
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// Only one of the two fields is set: an exit with 3 gives code 3, a death by SIGKILL gives signal
// 9.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Blocks until the child ends. After success the pid may belong to another process, so callers
// must not signal it again.
std::expected<ExitStatus, IoError> reap(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) >= 0) return decode_status(st);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// A program given by bare name was looked up on PATH, so its failure names
// it ("uv: not found on PATH"); a caller that gave a path names that path in
// its own message, and gets the OS reason alone.
IoError start_error(const Command& command, int err) {
  IoError e = IoError::from_errno(err);
  if (command.program.find('/') != std::string::npos) return e;
  e.text = command.program + ": " + (err == ENOENT ? std::string("not found on PATH") : e.text);
  return e;
}

// The pointers lead into the strings of `command`, which must outlive the result unchanged.
// Program "ls" with the argument "-l" gives "ls", "-l" and the closing null, hence the size plus
// 2.
std::vector<char*> make_argv(const Command& command) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup(bool own_group) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means the child's own pid becomes its group id, which is what lets kill(-pid)
      // address the group.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so without this the child would start with whatever the
    // spawning thread had blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    // The daemon may ignore SIGPIPE; its children should not inherit that.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Call it after adding the dup2 actions: they run in the order added, and this one closes the
  // pipe ends they copy from. Where the glibc call is not available, close-on-exec alone keeps the
  // pipes created here out of the child.
  void close_others() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  }
};

bool set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

// --- Waker ---

std::expected<Waker, IoError> Waker::create() {
  // Non-blocking, so that reset() returns at once when no wake is pending.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Waker(fd);
}

Waker::Waker(Waker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Waker::~Waker() { close_fd(fd_); }

// Wakes add up in the counter and the descriptor stays readable until one reset() clears them:
// three wakes make it 3, a single read brings it back to 0.
void Waker::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Waker::reset() const {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

// --- PipedChild ---

std::expected<PipedChild, IoError> PipedChild::spawn(const Command& command) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in[0]);
    close_fd(in[1]);
    return std::unexpected(IoError::from_errno(err));
  }
  SpawnSetup setup(/*own_group=*/true);
  // The copies made by dup2 lose close-on-exec, so descriptors 0 and 1 survive exec while the
  // originals do not. Stderr has no action and stays the one this process has.
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  setup.close_others();
  auto argv = make_argv(command);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // While this process held out[1], a read would never see the end of the output; while it held
  // in[0], a write to a dead child would not fail with EPIPE.
  close_fd(in[0]);
  close_fd(out[1]);
  if (rc != 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    return std::unexpected(start_error(command, rc));
  }
  // From here the object owns the pid and both pipes, so an early return also ends and reaps the
  // child.
  PipedChild child(pid, in[1], out[0]);
  if (!set_nonblocking(child.in_) || !set_nonblocking(child.out_)) {
    // Saved first, since the calls inside kill() may overwrite errno.
    const int err = errno;
    child.kill();
    return std::unexpected(IoError::from_errno(err));
  }
  return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
  }
  return *this;
}

PipedChild::~PipedChild() { kill(); }

void PipedChild::close_pipes() {
  close_fd(in_);
  close_fd(out_);
}

// On a timeout, interruption or error, part of `bytes` may already be in the pipe, and how much is
// not reported, so a caller cannot simply send it again.
std::expected<void, PipeError> PipedChild::write_all(std::string_view bytes, Deadline deadline, const Waker* waker) {
  if (in_ < 0) return std::unexpected(os_error(EPIPE));
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      if (errno == EPIPE) guard.raised();
      return std::unexpected(os_error(errno));
    }
    if (auto w = wait_fd(in_, POLLOUT, deadline, waker); !w) return std::unexpected(w.error());
  }
  return {};
}

// A result of 0 means the end of the output or a pipe already closed here. An empty `buf` may give
// 0 as well, so pass a non-empty one.
std::expected<std::size_t, PipeError> PipedChild::read_some(std::span<char> buf, Deadline deadline,
                                                            const Waker* waker) {
  if (out_ < 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(os_error(errno));
    if (auto w = wait_fd(out_, POLLIN, deadline, waker); !w) return std::unexpected(w.error());
  }
}

// Gives the child end of file on its stdin while its output can still be read; a later write_all()
// returns EPIPE.
void PipedChild::close_stdin() { close_fd(in_); }

void PipedChild::kill() {
  close_pipes();
  // Must precede the signal: -1 negated would address process 1, and 0 the caller's own group. It
  // also makes repeated calls harmless, which the destructor and move assignment rely on.
  if (pid_ <= 0) return;
  // The group outlives its leader while the leader is an unreaped zombie,
  // so this never reaches a recycled id.
  ::kill(-pid_, SIGKILL);
  (void)reap(pid_);
  pid_ = -1;
}

// The pipes stay open while this blocks, so a child that reads until end of file needs
// close_stdin() first, and one with much output needs it drained. On failure the pid is kept, so
// kill() can still act on it.
std::expected<ExitStatus, IoError> PipedChild::wait() {
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  auto st = reap(pid_);
  if (st) {
    pid_ = -1;
    close_pipes();
  }
  return st;
}

// --- run_captured ---

std::expected<CapturedRun, IoError> run_captured(const Command& command, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(IoError::from_errno(ECANCELED));
  auto waker = Waker::create();
  if (!waker) return std::unexpected(waker.error());
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(IoError::from_errno(e));
  }
  // A group of its own, so a stop also ends whatever the child started.
  SpawnSetup setup(/*own_group=*/true);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
  setup.close_others();
  auto argv = make_argv(command);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(start_error(command, rc));
  }

  // If the stop came during the spawn, this constructor runs the callback at once, so it is not
  // missed. Declared after the waker, it is destroyed first, and the callback never sees a dead
  // one.
  std::stop_callback on_stop(stop, [&w = *waker] { w.wake(); });
  CapturedRun run;
  std::optional<IoError> failure;
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  int fds[2] = {out[0], err[0]};
  char buf[65536];
  // Both streams are drained in one loop, because a child blocked on a full stderr pipe would
  // never finish its stdout. The loop ends when both pipes reach end of file, not when the child
  // exits.
  while (!failure && (fds[0] >= 0 || fds[1] >= 0)) {
    // A stream that has ended has descriptor -1, which poll skips.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      failure = IoError::from_errno(errno);
      break;
    }
    if (p[2].revents != 0) {
      failure = IoError::from_errno(ECANCELED);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      // This descriptor is blocking, so it is read just once for each report from poll; a second
      // read could hang and miss a stop.
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        close_fd(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = IoError::from_errno(errno);
      }
    }
  }
  // A stop, and a read that failed part-way, end the whole group: nothing
  // would drain its pipes any more. The group outlives its leader while the
  // leader is an unreaped zombie, so the id cannot have been reused.
  if (failure) ::kill(-pid, SIGKILL);
  close_fd(fds[0]);
  close_fd(fds[1]);
  auto status = reap(pid);
  if (failure) return std::unexpected(*failure);
  if (!status) return std::unexpected(status.error());
  // A non-zero exit or a death by signal is still a successful run here; the caller must look at
  // the status.
  run.status = *status;
  return run;
}

}  // namespace velmora::common
