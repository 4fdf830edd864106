/*
 * Starts real shell children and checks both ways of running them: PipedChild, where the test
 * writes, reads, waits and kills step by step, and run_captured, which does it all in one call and
 * returns both output streams with the status. Most scripts are built by sh(). Where timing
 * matters, the child prints a line once it is ready, or the test waits on a descriptor, so that no
 * step relies on a sleep.
 */
#include "velmora_common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

// With sh -c the first word after the script becomes $0. The second \"sh\" fills that place, so
// extra starts at $1.
Command sh(std::string script, std::vector<std::string> extra = {}) {
  Command c{"sh", {"-c", std::move(script), "sh"}};
  for (auto& e : extra) c.args.push_back(std::move(e));
  return c;
}

// Reads until `n` bytes or end of stream.
std::string read_all(PipedChild& child, Deadline deadline = kNoDeadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = child.read_some(buf, deadline);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads single bytes so that nothing behind the line feed is taken from the pipe; a later read
// still finds it.
std::string read_line(PipedChild& child) {
  std::string out;
  char c;
  while (true) {
    auto n = child.read_some(std::span<char>(&c, 1), kNoDeadline);
    if (!n || *n == 0 || c == '\n') return out;
    out.push_back(c);
  }
}

TEST(PipedChild, RoundTripsThroughStdinAndStdout) {
  auto child = PipedChild::spawn(sh("tr a-z A-Z; exit 4"));
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->write_all("hello\n", kNoDeadline));
  // tr ends only at end of file. With stdin left open the read below, which has no deadline, would
  // never return.
  child->close_stdin();
  EXPECT_EQ(read_all(*child), "HELLO\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
}

TEST(PipedChild, StartFailuresCarryTheOsError) {
  const test_support::TempDir dir("proc");
  const auto not_exec = dir / "plain-file";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  // A bare name is looked up on PATH: the error names the program, not
  // anything the caller's message may name beside it.
  const std::string on_path_dir = (dir / "on-path").string();
  std::filesystem::create_directories(on_path_dir);
  // copy_file copies the permissions too, so the copy on PATH is not executable either.
  std::filesystem::copy_file(not_exec, std::filesystem::path(on_path_dir) / "velmora-plain-file");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (on_path_dir + ":" + saved).c_str(), 1);
  struct Row {
    const char* name;
    std::string program;
    int code;
    std::string text;
  };
  // A bare name puts the program in front of the text; a path with a slash gives the system's text
  // alone.
  const Row rows[] = {
      {"not on PATH", "velmora-no-such-program", ENOENT, "velmora-no-such-program: not found on PATH"},
      {"on PATH, not executable", "velmora-plain-file", EACCES, "velmora-plain-file: Permission denied"},
      {"no such path", (dir / "missing").string(), ENOENT, "No such file or directory"},
      {"not executable", not_exec.string(), EACCES, "Permission denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto child = PipedChild::spawn(Command{r.program, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), (IoError{r.code, r.text}));
    auto run = run_captured(Command{r.program, {}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (IoError{r.code, r.text}));
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(PipedChild, WritingToAChildThatClosedStdinIsEpipeNotSigpipe) {
  // Says ready only after closing its stdin, so once that line is read the pipe has no reader
  // left. The sleep keeps the child alive, which rules out its exit as the cause.
  auto child = PipedChild::spawn(sh("exec 0<&-; echo ready; exec sleep 1000"));
  ASSERT_TRUE(child);
  ASSERT_EQ(read_line(*child), "ready");
  auto w = child->write_all(std::string(1 << 20, 'x'), kNoDeadline);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, PipeError::Kind::Os);
  EXPECT_EQ(w.error().os.code, EPIPE);
}

TEST(PipedChild, WaitsEndOnDeadlineOrWaker) {
  auto child = PipedChild::spawn(sh("exec sleep 1000"));
  ASSERT_TRUE(child);
  char buf[16];
  auto timed = child->read_some(buf, std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, PipeError::Kind::TimedOut);

  auto waker = Waker::create();
  ASSERT_TRUE(waker);
  // Woken before the read starts: the wake has to be remembered, or the read, having no deadline,
  // would hang.
  waker->wake();
  auto woken = child->read_some(buf, kNoDeadline, &*waker);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().kind, PipeError::Kind::Interrupted);
  waker->reset();
}

TEST(PipedChild, KillEndsTheWholeProcessGroup) {
  auto child = PipedChild::spawn(sh("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(child);
  const pid_t grandchild = std::stoi(read_line(*child));
  // Opened while the grandchild still runs, so it keeps meaning that process even if the pid is
  // used again.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(pidfd, 0);
  child->kill();
  // A pidfd turns readable when its process has exited.
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(pidfd);
  EXPECT_FALSE(child->wait());  // already reaped
}

TEST(PipedChild, InheritsNoOtherDescriptors) {
  // No O_CLOEXEC on purpose; a high number so the shell's own descriptors
  // cannot be mistaken for it.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto child = PipedChild::spawn(sh("for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done"));
  ASSERT_TRUE(child);
  child->close_stdin();
  const std::string fds = read_all(*child);
  ::close(leaked);
  // The line feeds on both sides keep 57 from matching inside a longer number such as 157.
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find("2\n"), std::string::npos) << fds;  // stderr is inherited
}

TEST(RunCaptured, CollectsBothStreamsAndTheStatus) {
  auto run = run_captured(sh("cat; printf 'to out'; printf 'to err' >&2; exit 3"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->stdout_bytes, "to out");  // stdin read end of file at once
  EXPECT_EQ(run->stderr_bytes, "to err");
  EXPECT_EQ(run->status.code, 3);
}

TEST(RunCaptured, ReadsBothPipesAtOnce) {
  // A reader that drained stdout before stderr would stall this child on a
  // full stderr pipe.
  auto run = run_captured(sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  ASSERT_TRUE(run);
  // A million bytes on each stream is far more than a Linux pipe holds by default, 65536, so the
  // child has to be read while it writes.
  EXPECT_EQ(run->stderr_bytes.size(), 1000000u);
  EXPECT_EQ(run->stdout_bytes.size(), 1000000u);
}

TEST(RunCaptured, PassesArgumentsUnchanged) {
  // printf repeats its format for each argument, so the brackets show where one ends: a split at
  // the space would give [claim][id], and a dropped empty argument would lose the last [].
  auto run = run_captured(sh("printf '[%s]' \"$@\"", {"claim id", "\"quoted\"", ""}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "[claim id][\"quoted\"][]");

  auto missing = run_captured(Command{"/nonexistent/velmora", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(RunCaptured, StopEndsARunThatWouldNeverEnd) {
  // The child waits on a grandchild that holds stdout open; a stop from
  // another thread, whenever it lands, ends the run.
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  auto r = run_captured(sh("sleep 600 & wait"), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECANCELED);

  // A stop requested before the call must end the run as well, with the same code.
  std::stop_source already;
  already.request_stop();
  auto early = run_captured(sh("printf never"), already.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ECANCELED);
}

}  // namespace
}  // namespace velmora::common
