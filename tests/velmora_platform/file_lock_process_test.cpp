/*
 * Checks that a FileLock keeps out other holders within one process, across threads and in a
 * forked child, and that its errors tell a refused lock from a file that cannot be opened. A lock
 * lasts as long as the object holding it, so the tests release one by destroying it or by
 * assigning an error over the result that contains it. Two short tests at the end cover the path
 * of the running executable and a service dispatcher started outside the service controller.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_platform/file_lock.hpp"
#include "velmora_platform/process_identity.hpp"
#include "velmora_platform/service_control.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"lock"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FileLockTest, SecondHandleInSameProcessIsRefusedUntilFirstCloses) {
  auto path = dir_ / ".lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(fs::exists(path));

  auto second = FileLock::acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::Refused);

  // Moving the lock keeps it held.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::acquire(path).has_value());

  { FileLock gone = std::move(moved); }
  // The lock went with the object in the inner block. The names first and moved are still in
  // scope, but they were moved from and hold nothing.
  EXPECT_TRUE(FileLock::acquire(path).has_value());
}

TEST_F(FileLockTest, SharedLocksCoexistButNotWithAnExclusiveOne) {
  auto path = dir_ / "LOCK";
  auto reader = FileLock::acquire_shared(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  EXPECT_TRUE(fs::exists(path));
  auto other_reader = FileLock::acquire_shared(path);
  EXPECT_TRUE(other_reader.has_value());
  auto writer = FileLock::acquire(path);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind, LockError::Kind::Refused);

  // Assigning an error destroys the lock inside the result and so releases it. Both readers have
  // to go, since one shared lock is enough to refuse the exclusive one.
  reader = std::unexpected(LockError{LockError::Kind::Open, "dropped"});
  other_reader = std::unexpected(LockError{LockError::Kind::Open, "dropped"});
  auto exclusive = FileLock::acquire(path);
  ASSERT_TRUE(exclusive.has_value());
  auto refused = FileLock::acquire_shared(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LockError::Kind::Refused);
}

TEST_F(FileLockTest, OtherProcessIsRefused) {
  auto path = dir_ / ".lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held.has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the destructors of the objects copied from
  // the parent nor the rest of the test program. Exit code 0 means the lock was refused as
  // expected.
  if (child == 0) {
    // The child inherits the descriptor; a fresh open must still be refused.
    auto r = FileLock::acquire(path);
    ::_exit(!r.has_value() && r.error().kind == LockError::Kind::Refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so that is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileLockTest, WaitingLockIsTakenOnceTheHolderLetsGo) {
  auto path = dir_ / ".lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held.has_value());
  // Atomic because the waiter writes it while this thread reads it.
  std::atomic<bool> taken = false;
  std::thread waiter([&] {
    auto lock = FileLock::acquire_waiting(path);
    taken = lock.has_value();
  });
  // Gives the waiter time to reach the lock. If it starts late, the check below still holds, so a
  // slow machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);  // still waiting while the first handle holds it
  // The release must come before the join, or the waiter would block forever and the join with it.
  held = std::unexpected(LockError{LockError::Kind::Open, "dropped"});
  waiter.join();
  EXPECT_TRUE(taken);

  // Waiting applies to a held lock only; a file that cannot be opened is reported at once.
  auto missing = FileLock::acquire_waiting(dir_ / "no-such-dir" / ".lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LockError::Kind::Open);
}

TEST_F(FileLockTest, ExistingContentIsKeptAndMissingDirectoryIsAnOpenError) {
  auto path = dir_ / ".lock";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("x", f); std::fclose(f); }
  { auto lock = FileLock::acquire(path); ASSERT_TRUE(lock.has_value()); }
  // The one byte written above is still there, so taking the lock does not truncate the file.
  EXPECT_EQ(fs::file_size(path), 1u);

  auto missing = FileLock::acquire(dir_ / "no-such-dir" / ".lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LockError::Kind::Open);
  EXPECT_NE(missing.error().message.find("no-such-dir"), std::string::npos);
}

TEST(Process, ExecutablePathNamesThisTestBinary) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the test executable; renaming that breaks this check.
  EXPECT_EQ(exe->filename(), "velmora_platform_tests");
}

TEST(ServiceControl, SystemDispatcherFailsLikeAConsoleStart) {
  // Shows that the service body is not called when the dispatcher fails to start.
  bool ran = false;
  auto r = system_service_control().start_dispatcher("velmora-daemon", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error().find("service controller"), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform
