#include "velmora_daemon/engine/claim_verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::daemon::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ClaimVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy we can make executable whatever the checkout kept.
    verifier_ = dir_ / "fake_verifier.py";
    fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "tests/velmora_daemon/engine/fake_verifier.py", verifier_);
    // The script is started directly as a program, so it needs the execute bit; owner_all replaces
    // whatever mode the copy had.
    fs::permissions(verifier_, fs::perms::owner_all);
  }

  // The default stop token has no source behind it, so calls that leave it out can never be
  // cancelled.
  std::expected<json, ClaimVerifyError> verify(std::string_view claim_id, std::optional<std::string> workspace = {},
                                            std::stop_token stop = {}) {
    return run_claim_verify(verifier_, claim_id, workspace, std::move(stop));
  }

  test_support::TempDir dir_{"verify"};
  fs::path verifier_;
};

TEST_F(ClaimVerifyTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // A shell would expand $(touch pwned) and create that file in the working directory, which the
  // last check of this test looks for.
  const std::string id = R"(echo: it's "quoted"  $(touch pwned) ; *)";
  // No workspace becomes ".", while an empty string is passed on as an empty argument and is not
  // replaced by the default.
  struct Case {
    std::optional<std::string> workspace;
    std::string expected;
  } cases[] = {{std::nullopt, "."}, {"rel/dir with space", "rel/dir with space"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = verify(id, c.workspace);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["argv"], json({"--format", "json", "claim", "verify", "one", id, "--workspace", c.expected}));
    // The child inherits the caller's working directory, so a relative workspace means the same to
    // both.
    EXPECT_EQ((*r)["cwd"], fs::current_path().string());
    EXPECT_EQ((*r)["stdin"], "");  // stdin reads end of file at once
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(ClaimVerifyTest, PrettyEnvelopeComesBackCompactInNameOrder) {
  auto r = verify("pretty");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // dump() without an indent writes no spaces, and nlohmann::json keeps object keys sorted, so the
  // order the verifier printed them in is lost.
  EXPECT_EQ(r->dump(), R"({"claim_id":"c1","outcomes":["clean","drifted"],"zeta":{"a":[1,{"x":true,"y":null}],"b":2}})");
}

TEST_F(ClaimVerifyTest, ExitStatusIsNotLookedAtAndBothPipesAreDrained) {
  // The child ends with a failing status, yet its output parses, so the call counts as a success
  // and the envelope speaks for itself.
  auto failed = verify("exit3");
  ASSERT_TRUE(failed.has_value()) << failed.error().message;
  EXPECT_EQ(*failed, json({{"status", "failed"}}));

  // Far more than a pipe buffer on stdout and stderr at once.
  auto big = verify("big");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // The full length shows that nothing was cut off. Reading one pipe to its end before the other
  // would deadlock here: the child would block on the full second pipe and never close the first.
  EXPECT_EQ((*big)["blob"].get<std::string>().size(), 300000u);
}

TEST_F(ClaimVerifyTest, OutputThatIsNotExactlyOneValueIsAParseFailureCarryingStderr) {
  struct Case {
    const char* mode;
    const char* reason;  // part of the reader's text
    // Bytes of stderr that are not UTF-8 arrive as U+FFFD, written here as EF BF BD, so the text
    // can always be put into JSON.
    std::string stderr_text;
  } cases[] = {
      {"empty", "unexpected end of input", "verifier: nothing to report\n"},
      {"two", "expected end of input", ""},
      {"trailing", "expected end of input", ""},
      {"badstderr", "unexpected end of input", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = verify(c.mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClaimVerifyError::Kind::Envelope);
    EXPECT_TRUE(r.error().message.starts_with("parse envelope: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().stderr_text, c.stderr_text);
  }
}

TEST_F(ClaimVerifyTest, ProgramThatCannotStartIsASpawnFailure) {
  const fs::path missing = dir_ / "no-such-verifier";
  const fs::path not_exec = dir_ / "plain.txt";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // mode changes.
  std::ofstream(not_exec) << "#!/bin/sh\necho {}\n";
  // With no execute bit for anyone, exec fails with EACCES even for root.
  fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string reason;
  } cases[] = {{missing, "No such file or directory"}, {not_exec, "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto r = run_claim_verify(c.program, "x", std::nullopt, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ClaimVerifyError{ClaimVerifyError::Kind::Spawn,
                                           "spawn " + c.program.string() + ": " + c.reason, ""}));
  }
}

// Goes through the raw system call, so no libc wrapper is needed. Returns -1 with errno set when
// the pid names no process.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

TEST_F(ClaimVerifyTest, StopKillsAHangingVerifierAndWhatItStarted) {
  const fs::path fifo = dir_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  std::optional<std::expected<json, ClaimVerifyError>> outcome;
  // verify blocks until the child is gone, so it runs on its own thread. The outcome is read only
  // after join(), which orders that write before the reads.
  std::thread runner([&] { outcome = verify("hang", fifo.string(), stop.get_token()); });

  // Blocks until the verifier has started its own child and named both.
  pid_t leader = -1, grandchild = -1;
  {
    // Opening a FIFO for reading waits for a writer; its path reaches the script as the workspace
    // argument.
    std::ifstream in(fifo);
    in >> leader >> grandchild;
  }
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  // Both are watched through pidfds, which name these processes and never
  // another that gets their pid later.
  const int leader_fd = pidfd_open(leader);
  // Both pidfds must be opened before the stop is requested, because a process that has been
  // reaped can no longer be looked up by its pid.
  ASSERT_GE(leader_fd, 0) << errno;
  const int grandchild_fd = pidfd_open(grandchild);
  ASSERT_GE(grandchild_fd, 0) << errno;

  stop.request_stop();
  runner.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(),
            (ClaimVerifyError{ClaimVerifyError::Kind::Cancelled, "claim verification cancelled", ""}));
  // The leader is reaped by the runner; the grandchild ends with its group
  // (the bound only guards against a hang, the kill is immediate).
  for (const int fd : {leader_fd, grandchild_fd}) {
    // A pidfd becomes readable when its process ends, so poll returns 1 then and 0 if the minute
    // runs out.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60'000), 1);
    ::close(fd);
  }
}

TEST_F(ClaimVerifyTest, StopAlreadyRequestedStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped on entry, so the answer must be Cancelled and not an envelope.
  auto r = verify("echo", std::nullopt, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClaimVerifyError::Kind::Cancelled);
}

}  // namespace
}  // namespace velmora::daemon::engine
