// The one atomic file write: what a write leaves behind when it succeeds
// and when it fails, and the sweep that removes the temporaries of writes
// that can no longer finish (nobody holds them locked) but keeps a write
// under way.
#include "velmora_common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

class AtomicFileTest : public ::testing::Test {
 protected:
  // Closing the descriptors drops their locks. This runs before the members are destroyed, so
  // nothing is held any more when dir_ goes.
  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }

  fs::path file() const { return dir_ / "unified.tvim"; }
  void put(const std::string& name, std::size_t bytes = 3) const {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(bytes, 'x');
  }
  // As a write of another process under way holds it.
  void hold(const std::string& name) {
    // An flock belongs to the open file description, not to the process. The sweep opens the file
    // for itself and so conflicts with this lock although both run in one process. The descriptor
    // has to stay open, in held_, for the lock to last.
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held_.push_back(fd);
  }
  // Sorted, because directory iteration has no fixed order and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir dir_{"atomic-file"};
  std::vector<int> held_;
};

TEST_F(AtomicFileTest, AWriteReplacesTheFileAndAFailedOneLeavesItAndNoTemporary) {
  ASSERT_TRUE(write_file_atomic(file(), "first"));
  ASSERT_TRUE(write_file_atomic(file(), "second"));
  EXPECT_EQ(read_file(file()).value_or(""), "second");

  struct Row {
    const char* name;
    fs::path target;
    Step step;
    int err;
    // The path the error must name; empty where that is the temporary, whose name the test cannot
    // know beforehand.
    fs::path named;
  } rows[] = {
      // A folder where the file belongs: the rename over it fails.
      {"a folder in the way", dir_ / "taken", Step::Replace, EISDIR, dir_ / "taken"},
      {"no folder to write in", dir_ / "missing" / "f", Step::Create, ENOENT, {}},
  };
  // Made only now; the rows above hold just the paths. The folder \"missing\" is deliberately
  // never made.
  fs::create_directories(dir_ / "taken" / "inside");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failed = write_file_atomic(row.target, "third");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, row.step);
    EXPECT_EQ(failed.error().err, row.err);
    if (!row.named.empty()) {
      EXPECT_EQ(failed.error().path, row.named);
      EXPECT_EQ(failed.error().text(), row.named.string() + ": " + std::strerror(row.err));
    } else {
      // A temporary that could not be made is named by its own path.
      EXPECT_EQ(failed.error().path.parent_path(), dir_ / "missing");
    }
  }
  // Shows both that the failed replace removed its temporary and that the failed create did not
  // make the missing folder.
  EXPECT_EQ(names(), (std::vector<std::string>{"taken", "unified.tvim"}));
  EXPECT_EQ(read_file(file()).value_or(""), "second");
}

TEST_F(AtomicFileTest, AStreamedWriteIsInvisibleUntilCommittedAndGoneWhenDropped) {
  ASSERT_TRUE(write_file_atomic(file(), "old"));
  {
    auto out = AtomicFile::create(file());
    ASSERT_TRUE(out);
    // The temporary sits beside its target because a rename is atomic only within one file system.
    EXPECT_EQ(out->temporary().parent_path(), dir_.path());
    ASSERT_TRUE(out->write("new "));
    ASSERT_TRUE(out->write("bytes"));
    EXPECT_EQ(read_file(file()).value_or(""), "old");
    ASSERT_TRUE(out->commit());
  }
  EXPECT_EQ(read_file(file()).value_or(""), "new bytes");
  {
    // Leaves the scope without a commit, so the destructor has to remove the temporary.
    auto abandoned = AtomicFile::create(file());
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write("never"));
  }
  EXPECT_EQ(read_file(file()).value_or(""), "new bytes");
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
}

TEST_F(AtomicFileTest, ACreateNeverReplaces) {
  // The result has two layers: the outer one tells whether the operation failed, the inner bool
  // whether this call made the file. A file already there is an ordinary false, not an error.
  auto first = create_file_atomic(file(), "first");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_file_atomic(file(), "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(file()).value_or(""), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
}

TEST_F(AtomicFileTest, ADurableRenameMovesTheFileAndKeepsItsSourceOnFailure) {
  put("download.tmp", 5);
  ASSERT_TRUE(rename_durably(dir_ / "download.tmp", file()));
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
  const auto failed = rename_durably(dir_ / "gone.tmp", file());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, Step::Replace);
  EXPECT_EQ(failed.error().err, ENOENT);
  // A rename survives a crash only once its folder is synced too; a failure of that part has a
  // step of its own, apart from Replace.
  const auto no_folder = sync_folder(dir_ / "missing");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, Step::SyncFolder);
}

TEST_F(AtomicFileTest, TheSweepRemovesWhatNoWriteHoldsAndNothingElse) {
  // A temporary is named as its target, a dot, a middle part and .tmp. In unified.tvim.tmp one dot
  // would have to serve as both the end of the prefix and the start of the suffix, which leaves no
  // middle, so the sweep must keep it.
  struct Row {
    const char* name;
    std::string file;
    bool held;
    bool removed;
  } rows[] = {
      {"killed save", "unified.tvim.k3j9x0q2m1ab.tmp", false, true},
      {"an older build's killed save", "unified.tvim.x.tmp", false, true},
      {"save under way", "unified.tvim.a0b1c2d3e4f5.tmp", true, false},
      {"the file itself", "unified.tvim", false, false},
      {"no middle", "unified.tvim.tmp", false, false},
      {"another file's temporary", "other.tvim.k3j9x0q2m1ab.tmp", false, false},
      {"a longer name", "unified.tvimx.k3j9x0q2m1ab.tmp", false, false},
      {"not a temporary", "unified.tvim.k3j9x0q2m1ab.bak", false, false},
  };
  for (const auto& row : rows) {
    put(row.file, 100);
    if (row.held) hold(row.file);
  }
  // Fits the name pattern but is a folder: it must stay and must not be counted as a failure
  // either.
  fs::create_directory(dir_ / "unified.tvim.dir.tmp");

  const auto sweep = remove_abandoned_temporaries(file());
  EXPECT_TRUE(sweep.failures.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir_ / row.file), !row.removed);
    // Looks at the report as well as the disk, so a file removed silently or listed but kept is
    // caught.
    const bool listed = std::any_of(sweep.removed.begin(), sweep.removed.end(),
                                    [&](const RemovedTemporary& r) { return r.path == dir_ / row.file; });
    EXPECT_EQ(listed, row.removed);
  }
  for (const auto& r : sweep.removed) EXPECT_EQ(r.bytes, 100u);
  EXPECT_TRUE(fs::is_directory(dir_ / "unified.tvim.dir.tmp"));

  // A folder that does not exist has nothing to sweep and is no failure.
  const auto none = remove_abandoned_temporaries(dir_ / "missing" / "unified.tvim");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.failures.empty());
}

TEST_F(AtomicFileTest, AWritesTemporaryIsKeptUntilItsDescriptorCloses) {
  auto out = AtomicFile::create(file());
  ASSERT_TRUE(out);
  const fs::path temporary = out->temporary();
  EXPECT_TRUE(remove_abandoned_temporaries(file()).removed.empty());
  EXPECT_TRUE(fs::exists(temporary));
  // As a killed process leaves it: named, but nobody holds its lock.
  ASSERT_EQ(::flock(out->fd(), LOCK_UN), 0);
  const auto sweep = remove_abandoned_temporaries(file());
  ASSERT_EQ(sweep.removed.size(), 1u);
  EXPECT_EQ(sweep.removed[0].path, temporary);
  EXPECT_FALSE(fs::exists(temporary));
  // The temporary is already gone by now; discarding ends the write without committing it.
  out->discard();
}

// A temporary's name appears with its lock already on, so a sweep running
// all the while the writes run finds none of theirs to remove.
TEST_F(AtomicFileTest, ASweepRacingWritesTakesNoneOfTheirTemporaries) {
  // These two vectors need no lock: the sweeper alone touches them while it runs, and the test
  // reads them after the join. The counter is atomic because both threads use it meanwhile.
  std::vector<RemovedTemporary> removed;
  std::vector<std::string> failures;
  std::atomic<std::size_t> sweeps{0};
  int writes = 0;
  {
    // Leaving the block requests the stop and joins, also when an ASSERT in the loop returns
    // early. The block must therefore end before the results are read.
    std::jthread sweeper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto sweep = remove_abandoned_temporaries(file());
        removed.insert(removed.end(), sweep.removed.begin(), sweep.removed.end());
        failures.insert(failures.end(), sweep.failures.begin(), sweep.failures.end());
        ++sweeps;
      }
    });
    // At least 300 writes, and on until the sweeper has run through a few.
    for (; writes < 300 || sweeps.load() < 3; ++writes) {
      const auto written = write_file_atomic(file(), std::to_string(writes));
      ASSERT_TRUE(written) << written.error().text();
    }
  }
  EXPECT_TRUE(removed.empty()) << removed.front().path;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
  // The loop counts once more after its last write: after 300 writes the file holds 299.
  EXPECT_EQ(read_file(file()).value_or(""), std::to_string(writes - 1));
}

}  // namespace
}  // namespace velmora::common
