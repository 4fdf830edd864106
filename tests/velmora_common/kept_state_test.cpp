/*
 * Checks a store that keeps a value together with a look at the files it came from and hands it
 * back only while a fresh look matches. A small text reader, templated on the kind of look, counts
 * its real reads, so a test can tell a kept answer from a new one. Looks at files just written are
 * not settled and keep nothing, so tests that expect a value to be kept hold a two-second shift of
 * the file clock for as long as they need it.
 */
#include "velmora_common/kept_state.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <type_traits>

#include "support/file_changes.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file's text kept the way every kept store keeps what it read, the file
// looked at by its path (FilesLook) or in its folder, opened for each read
// (FileLookAt).
template <class Look>
class KeptTextOf {
 public:
  std::string read(const fs::path& path) {
    // The look is taken before the text is read. A change between the two leaves the text under an
    // older look, so the next read misses; the other order could pair old text with new stamps.
    const auto look = look_of(path);
    if (auto kept = kept_.find(path.native(), look)) return *kept;
    ++reads;
    // A file that cannot be read is kept as a text too, so its absence is also answered without a
    // second read.
    auto text = std::make_shared<std::string>(read_file(path).value_or("<missing>"));
    kept_.keep(path.native(), look, text);
    return *text;
  }
  int reads = 0;

 private:
  static Look look_of(const fs::path& path) {
    if constexpr (std::is_same_v<Look, FilesLook>) {
      return FilesLook::of({path});
    } else {
      // Opened by path for each look, so a folder put in place of the old one is the one looked
      // at. A failed open hands on a negative descriptor, which must not be closed.
      const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto look = FileLookAt::of(folder, path.filename().c_str());
      if (folder >= 0) ::close(folder);
      return look;
    }
  }
  Kept<std::string, std::string, Look> kept_{"test texts", {.entries = 4}};
};
using KeptText = KeptTextOf<FilesLook>;

class KeptState : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "folder" / "file"; }
  void SetUp() override {
    fs::create_directory(dir_.path() / "folder");
    fs::create_directory(dir_.path() / "other");
  }
  test_support::TempDir dir_{"kept"};
};

// Every way of changing a file between two reads: the read after it gives
// the new text, however the change left the stamps.
template <class Look>
void every_change_is_seen(const fs::path& dir, const fs::path& file) {
  for (const auto& change : test_support::file_changes()) {
    SCOPED_TRACE(change.name);
    KeptTextOf<Look> texts;
    // Both texts are 19 bytes long, so the size alone cannot give the change away.
    const std::string old_text = "first text, sixteen", new_text = "other text, sixteen";
    std::error_code ec;
    fs::remove_all(dir / "folder", ec);
    fs::remove_all(dir / "folder.swapped", ec);
    fs::remove_all(dir / "folder.old", ec);
    fs::create_directory(dir / "folder");
    ASSERT_TRUE(write_file_atomic(file, old_text));
    // No clock shift here: the first look is unsettled, so its text is not kept and both reads go
    // to the file.
    if (change.same_tick) {
      EXPECT_EQ(texts.read(file), old_text);
      change.apply(file, new_text);
      EXPECT_EQ(texts.read(file), new_text);
      EXPECT_EQ(texts.reads, 2) << "a file changed just now is never answered from what was kept";
      continue;
    }
    // Lasts to the end of this round. The first read keeps the text and the second is answered
    // from it; after the change the same pair adds one more read, making 2.
    ScopedFileClockShift settled(2s);
    EXPECT_EQ(texts.read(file), old_text);
    EXPECT_EQ(texts.read(file), old_text);
    EXPECT_EQ(texts.reads, 1) << "a settled, unchanged file is read once";
    change.apply(file, new_text);
    EXPECT_EQ(texts.read(file), new_text);
    EXPECT_EQ(texts.read(file), new_text);
    EXPECT_EQ(texts.reads, 2);
  }
}

TEST_F(KeptState, EveryChangeBetweenTwoReadsIsSeen) {
  {
    SCOPED_TRACE("looked at by its path");
    every_change_is_seen<FilesLook>(dir_.path(), file());
  }
  {
    SCOPED_TRACE("looked at in its folder");
    every_change_is_seen<FileLookAt>(dir_.path(), file());
  }
}

TEST_F(KeptState, AFileThatAppearsOrGoesIsSeen) {
  ScopedFileClockShift settled(2s);
  KeptText texts;
  EXPECT_EQ(texts.read(file()), "<missing>");
  EXPECT_EQ(texts.read(file()), "<missing>");
  EXPECT_EQ(texts.reads, 1);
  ASSERT_TRUE(write_file_atomic(file(), "here"));
  EXPECT_EQ(texts.read(file()), "here");
  fs::remove(file());
  EXPECT_EQ(texts.read(file()), "<missing>");
  // Four calls, three reads: missing, here, and missing again. Only the second call was answered
  // from the store.
  EXPECT_EQ(texts.reads, 3);
}

// A WAL database commits to its log and leaves the main file as it was;
// a look at a database sees both, through a link to it too.
TEST_F(KeptState, ADatabaseLookSeesItsLogAndJournal) {
  const fs::path db = dir_ / "other" / "store.sqlite";
  ASSERT_TRUE(write_file_atomic(db, "main"));
  fs::create_symlink(db, dir_ / "link.sqlite");
  // The log and journal names follow the real file, not the link. Neither exists yet, so the log
  // appearing later is what makes the two looks differ, while the main file stays untouched.
  const auto look = FilesLook::of_sqlite(dir_ / "link.sqlite");
  ASSERT_EQ(look.files().size(), 3u);
  EXPECT_EQ(look.files()[0], fs::canonical(db));
  EXPECT_EQ(look.files()[1].filename(), "store.sqlite-wal");
  EXPECT_EQ(look.files()[2].filename(), "store.sqlite-journal");
  EXPECT_TRUE(look.first_exists());
  ASSERT_TRUE(write_file_atomic(dir_ / "other" / "store.sqlite-wal", "a commit"));
  EXPECT_FALSE(look.same_as(FilesLook::of_sqlite(db)));
}

TEST_F(KeptState, NothingIsKeptFromAFileChangedJustNow) {
  ASSERT_TRUE(write_file_atomic(file(), "now"));
  EXPECT_FALSE(FilesLook::of({file()}).settled());
  ScopedFileClockShift settled(2s);
  EXPECT_TRUE(FilesLook::of({file()}).settled());
}

TEST_F(KeptState, BoundsDropTheLeastRecentlyUsed) {
  ScopedFileClockShift settled(2s);
  // The last argument measures a value for the byte bound. Keeping "cc" makes 4 + 4 + 2 = 10
  // bytes, which still fits, but three entries are one too many, so 2 goes and 6 bytes remain. The
  // 22-byte value is refused without pushing out the others.
  Kept<int, std::string> kept{"bounded", {.entries = 2, .bytes = 10}, [](const std::string& s) { return s.size(); }};
  const auto look = FilesLook::of({file()});
  EXPECT_TRUE(kept.keep(1, look, std::make_shared<std::string>("aaaa")));
  EXPECT_TRUE(kept.keep(2, look, std::make_shared<std::string>("bbbb")));
  ASSERT_TRUE(kept.find(1, look));  // 1 is now the most recently used
  EXPECT_TRUE(kept.keep(3, look, std::make_shared<std::string>("cc")));
  EXPECT_TRUE(kept.find(1, look));
  EXPECT_FALSE(kept.find(2, look));
  EXPECT_TRUE(kept.find(3, look));
  EXPECT_FALSE(kept.keep(4, look, std::make_shared<std::string>("a value past the bound"))) << "alone above the bound";
  EXPECT_EQ(kept.info().entries, 2u);
  EXPECT_EQ(kept.info().bytes, 6u);
}

TEST_F(KeptState, AnUnsettledLookKeepsNothingAndAChangedOneDropsWhatWasKept) {
  Kept<int, int> kept{"stamped", {.entries = 4}};
  ASSERT_TRUE(write_file_atomic(file(), "x"));
  EXPECT_FALSE(kept.keep(1, FilesLook::of({file()}), std::make_shared<int>(1)));
  ScopedFileClockShift settled(2s);
  const auto look = FilesLook::of({file()});
  ASSERT_TRUE(kept.keep(1, look, std::make_shared<int>(1)));
  ASSERT_TRUE(write_file_atomic(file(), "y"));
  EXPECT_FALSE(kept.find(1, FilesLook::of({file()})));
  // The failed find above removes the entry as well as missing it.
  EXPECT_EQ(kept.info().entries, 0u) << "a value whose files changed is of no more use";
}

TEST_F(KeptState, EveryStoreIsListedAndDroppedTogether) {
  ScopedFileClockShift settled(2s);
  Kept<int, int> a{"listed a", {.entries = 4}};
  Kept<int, int, VersionStamp> b{"listed b", {.entries = 4}};
  ASSERT_TRUE(a.keep(1, FilesLook::of({file()}), std::make_shared<int>(1)));
  ASSERT_TRUE(b.keep(1, VersionStamp{this, 7}, std::make_shared<int>(2)));
  // Same owner, other number: a stamp matches only when the number does too. The value is then
  // kept again under 8, so the drop below has something to remove.
  EXPECT_FALSE(b.find(1, VersionStamp{this, 8}));
  ASSERT_TRUE(b.keep(1, VersionStamp{this, 8}, std::make_shared<int>(2)));
  auto list = kept_state_list();
  auto named = [&](const std::string& name) {
    // Gives the end of the list when no store has the name, so the asserts come before the
    // iterator is used.
    return std::find_if(list.begin(), list.end(), [&](const KeptInfo& i) { return i.name == name; });
  };
  ASSERT_NE(named("listed a"), list.end());
  ASSERT_NE(named("listed b"), list.end());
  EXPECT_EQ(named("listed a")->entries, 1u);
  drop_all_kept_state();
  // Both finds use the looks the values were kept under, so only the drop can explain the misses.
  EXPECT_FALSE(a.find(1, FilesLook::of({file()})));
  EXPECT_FALSE(b.find(1, VersionStamp{this, 8}));
}

}  // namespace
}  // namespace velmora::common
