#pragma once
// Child processes over POSIX: the workers' piped stdin/stdout and the
// captured-output run used by claim verification.
//
// Children inherit the environment, the working directory and stderr; no
// other descriptor of the daemon leaks into them. A program name without a
// "/" is looked up on PATH, and a failure to start it names it: "uv: not
// found on PATH", "uv: Permission denied". A program given as a path fails
// with the OS reason alone, since the caller's message names that path.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::common {

// An I/O failure as the caller reports it: the OS error number (0 when the
// failure did not come from the OS) and its display text.
struct IoError {
  int code = 0;
  std::string text;

  // strerror text of `err`.
  [[nodiscard]] static IoError from_errno(int err);
  [[nodiscard]] static IoError from(const std::error_code& ec);
  // A failure with no OS error behind it, such as bytes that are not UTF-8.
  [[nodiscard]] static IoError other(std::string text);
  // `IoError { code: 2, text: "No such file or directory" }`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// An eventfd another thread (a stop callback) signals to interrupt a pipe
// wait. wake() is safe from any thread; reset() only from the waiting one.
class Waker {
 public:
  [[nodiscard]] static std::expected<Waker, IoError> create();
  Waker(Waker&& other) noexcept;
  Waker& operator=(Waker&& other) noexcept;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  void wake() const;
  void reset() const;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Why a pipe operation stopped short.
struct PipeError {
  enum class Kind : std::uint8_t { Os, TimedOut, Interrupted };
  Kind kind = Kind::Os;
  IoError os;  // Os only
};

// A running child with stdin and stdout piped to us and stderr inherited. It
// leads a process group of its own, so kill() also ends what it started (uv
// runs python under it). Destroying a child that has not been waited for
// kills and reaps it. One thread at a time.
class PipedChild {
 public:
  // Start failures (no such program, not executable, out of resources) are
  // the OS error of the start.
  [[nodiscard]] static std::expected<PipedChild, IoError> spawn(const Command& command);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // All of `bytes` to the child's stdin. TimedOut past `deadline`,
  // Interrupted when `waker` fires, Os otherwise (EPIPE once the child has
  // closed its stdin; never a SIGPIPE).
  [[nodiscard]] std::expected<void, PipeError> write_all(std::string_view bytes, Deadline deadline,
                                                         const Waker* waker = nullptr);
  // Up to `buf.size()` bytes of the child's stdout, waiting for the first
  // one; 0 at end of stream. Errors as for write_all.
  [[nodiscard]] std::expected<std::size_t, PipeError> read_some(std::span<char> buf, Deadline deadline,
                                                                const Waker* waker = nullptr);
  // Closes our end of the child's stdin, so it reads end of file.
  void close_stdin();
  // SIGKILL to the child's process group, then reap. No-op once reaped.
  void kill();
  // Blocks until the child exits and reaps it.
  [[nodiscard]] std::expected<ExitStatus, IoError> wait();

 private:
  PipedChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  void close_pipes();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `command` to completion with stdin reading end of file and stdout and
// stderr captured in full, both read at once so neither pipe can fill and
// stall the child. No time limit. The child leads a process group of its
// own. A failure to start, to read or to wait is the OS error; once `stop`
// is requested the whole group gets SIGKILL and the run fails with code
// ECANCELED. After a stop or a read failure the group is killed and reaped
// before the call returns. Thread-safe.
[[nodiscard]] std::expected<CapturedRun, IoError> run_captured(const Command& command, std::stop_token stop = {});

}  // namespace velmora::common
