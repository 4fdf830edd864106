// The temporaries of vector-file saves: a sweep removes those whose save can
// no longer finish (nobody holds them locked) and keeps a save under way.
#include "velmora_retrieval/save_temporaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "velmora_common/fs.hpp"
#include "velmora_retrieval/test_vectors.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::retrieval {
namespace {

namespace fs = std::filesystem;

// Holds a scratch directory and the descriptors that play the part of other saves. TearDown closes
// those descriptors, which releases their locks, before it deletes the tree.
class SaveTemporaries : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("save-temps"); }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    fs::remove_all(dir_);
  }

  fs::path file() const { return dir_ / "unified.tvim"; }
  void put(const std::string& name, std::size_t bytes = 3) const {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(bytes, 'x');
  }
  // As a save of another process under way holds it.
  void hold(const std::string& name) {
    // flock belongs to the open file description, not to the process. A lock taken here therefore
    // conflicts with an attempt through a separate open of the same file, even inside this one
    // test process.
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The descriptor stays open until TearDown, because closing it would drop the lock and make
    // the file look abandoned.
    held_.push_back(fd);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared with
    // a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::vector<int> held_;
};

TEST_F(SaveTemporaries, TheSweepRemovesWhatNoSaveHoldsAndNothingElse) {
  // The names that may be swept are the target's own name, a dot, some middle part and ".tmp".
  // "unified.tvim.tmp" lacks the middle part and "unified.tvimx" is a different target, so both
  // stay.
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
  // A directory whose name fits the pattern must survive, and must not be reported as a failure
  // either.
  fs::create_directory(dir_ / "unified.tvim.dir.tmp");

  const auto sweep = remove_abandoned_save_temporaries(file());
  EXPECT_TRUE(sweep.failures.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir_ / row.file), !row.removed);
    // The report is checked against the disk in both directions: a removed file must be listed,
    // and a kept one must not be.
    const bool listed = std::any_of(sweep.removed.begin(), sweep.removed.end(),
                                    [&](const RemovedTemporary& r) { return r.path == dir_ / row.file; });
    EXPECT_EQ(listed, row.removed);
  }
  for (const auto& r : sweep.removed) EXPECT_EQ(r.bytes, 100u);
  EXPECT_TRUE(fs::is_directory(dir_ / "unified.tvim.dir.tmp"));
}

TEST_F(SaveTemporaries, ASavesTemporaryIsKeptUntilItsDescriptorCloses) {
  auto tmp = create_save_temporary(file());
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->path.parent_path(), dir_);
  // The descriptor in tmp is still open and so is its lock, which makes this sweep pass the file
  // over.
  EXPECT_TRUE(remove_abandoned_save_temporaries(file()).removed.empty());
  EXPECT_TRUE(fs::exists(tmp->path));
  ::close(tmp->fd);
  // With the descriptor closed the lock is gone while the file remains, the same state a killed
  // process leaves behind. The same call now removes it.
  const auto sweep = remove_abandoned_save_temporaries(file());
  ASSERT_EQ(sweep.removed.size(), 1u);
  EXPECT_EQ(sweep.removed[0].path, tmp->path);
  EXPECT_FALSE(fs::exists(tmp->path));
}

TEST_F(SaveTemporaries, ASaveLeavesOnlyItsFileAndASweepOfNoFolderFindsNothing) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  ASSERT_TRUE(b.add(std::vector<std::uint64_t>{1, 2}, testing::unit_vectors(2, kDenseDim, 5)));
  ASSERT_TRUE(b.save(file()));
  ASSERT_TRUE(b.save(file()));
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
  EXPECT_TRUE(TurboBackend::load(file()).has_value());
  // The parent folder does not exist here. That counts as nothing to do, not as a failure.
  const auto none = remove_abandoned_save_temporaries(dir_ / "missing" / "unified.tvim");
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.failures.empty());
}

TEST_F(SaveTemporaries, ALockedWriteReplacesItsFileAndAFailedOneLeavesNoTemporary) {
  ASSERT_TRUE(write_file_locked(file(), "first"));
  ASSERT_TRUE(write_file_locked(file(), "second"));
  EXPECT_EQ(common::read_file(file()).value_or(""), "second");
  // A directory where the file belongs: the rename over it fails.
  fs::create_directories(dir_ / "taken" / "inside");
  const auto failed = write_file_locked(dir_ / "taken", "third");
  ASSERT_FALSE(failed);
  // Renaming a file over a directory gives EISDIR, and the caller must receive that errno
  // unchanged. The name list below then shows that the temporary was deleted on this path too.
  EXPECT_EQ(failed.error(), EISDIR);
  EXPECT_EQ(names(), (std::vector<std::string>{"taken", "unified.tvim"}));
}

// A temporary's name appears with its lock already on, so a sweep running
// all the while the saves run finds none of theirs to remove.
TEST_F(SaveTemporaries, ASweepRacingSavesTakesNoneOfTheirTemporaries) {
  // Only the sweeper thread writes these three while it runs. They are read after it has been
  // joined, so they need no lock.
  std::vector<RemovedTemporary> removed;
  std::vector<std::string> failures;
  std::size_t sweeps = 0;
  {
    // The jthread's destructor at the end of this block requests the stop and joins. It also runs
    // when a failed ASSERT_TRUE returns early, so the thread cannot outlive the variables it
    // refers to.
    std::jthread sweeper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto sweep = remove_abandoned_save_temporaries(file());
        removed.insert(removed.end(), sweep.removed.begin(), sweep.removed.end());
        failures.insert(failures.end(), sweep.failures.begin(), sweep.failures.end());
        ++sweeps;
      }
    });
    for (int i = 0; i < 300; ++i) {
      const auto written = write_file_locked(file(), std::to_string(i));
      ASSERT_TRUE(written) << std::strerror(written.error());
    }
  }
  // Without at least one completed sweep, the empty lists below would prove nothing.
  EXPECT_GT(sweeps, 0u);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(removed.empty()) << removed.front().path;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(names(), std::vector<std::string>{"unified.tvim"});
  EXPECT_EQ(common::read_file(file()).value_or(""), "299");
}

}  // namespace
}  // namespace velmora::retrieval
