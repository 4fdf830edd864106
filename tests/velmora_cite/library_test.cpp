/*
 * Exercises a citation library kept as a directory tree: creating it, locking it, listing its
 * entries and turning keys into file paths. Each test works on a real temporary directory and
 * compares the results with what is on disk. Opening comes in a plain form, which ignores the
 * lock, and a locked form, whose handle holds the lock for as long as it lives. One test forks a
 * child to hold the lock from another process. The last tests separate keys that are merely odd
 * from keys that would name a different file.
 */
#include "velmora_cite/library.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(LibraryTest, OpenCreatesTheRootAndItsFourDirectories) {
  TempDir tmp;
  auto root = tmp.path() / "a" / "lib";
  auto lib = open_library(root);
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(lib->root(), root);
  EXPECT_FALSE(lib->locked());
  for (auto sub : {"entries", "pdfs", "supplements", "embeddings"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  // A plain open must not leave a lock file; that belongs to the locked form.
  EXPECT_FALSE(fs::exists(root / ".lock"));
  write_file(root / "entries" / "x.toml", "keep");
  // Opening an existing library again must leave its entries untouched.
  ASSERT_TRUE(open_library(root));
  EXPECT_EQ(testing::slurp(root / "entries" / "x.toml"), "keep");
}

TEST(LibraryTest, RootThatIsAFileFailsBeforeAnyDirectory) {
  TempDir tmp;
  auto root = tmp.path() / "file";
  write_file(root, "x");
  // Both ways of opening must fail with the same kind of error and leave the file in place.
  for (bool locked : {false, true}) {
    auto lib = locked ? open_library_locked(root) : open_library(root);
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().kind(), CiteError::Kind::Io);
    EXPECT_TRUE(lib.error().message().starts_with("library I/O error: ")) << lib.error().message();
  }
  EXPECT_TRUE(fs::is_regular_file(root));
}

TEST(LibraryTest, SecondLockedOpenFailsAtOnceUntilTheFirstIsGone) {
  TempDir tmp;
  auto root = tmp.path() / "lib";
  {
    auto first = open_library_locked(root);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->locked());
    // The lock conflicts even within one process, so the holder reported here is this test's own
    // PID.
    auto second = open_library_locked(root);
    ASSERT_FALSE(second);
    ASSERT_EQ(second.error().kind(), CiteError::Kind::LibraryLocked);
    EXPECT_EQ(second.error().get<CiteError::LibraryLocked>()->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(open_library(root));
    // Moving the handle keeps the lock.
    Library moved = std::move(*first);
    EXPECT_FALSE(open_library_locked(root));
  }
  // Both handles went out of scope above, which released the lock. The handle made here is a
  // temporary and lets go again at the end of the statement.
  EXPECT_TRUE(open_library_locked(root));
  // The lock file stays empty, so the PID in the error cannot have been read from its contents.
  EXPECT_EQ(fs::file_size(root / ".lock"), 0u);
  fs::remove(root / ".lock");
  EXPECT_TRUE(open_library_locked(root));
  EXPECT_TRUE(fs::exists(root / ".lock"));
}

TEST(LibraryTest, LockedErrorNamesTheHoldingProcess) {
  TempDir tmp;
  auto root = tmp.path() / "lib";
  ASSERT_TRUE(open_library(root));
  // The child reports on "ready" that it has the lock, and waits on "done" until the parent lets
  // it go. Each side closes the ends it does not use; if the child kept done[1] open, its read
  // would never see end of file.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes the lock with plain flock, without the library's help, so the PID in the error
  // has to be found without the holder's cooperation. It leaves through _exit, which skips
  // destructors and exit handlers that belong to the parent's test run.
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    int fd = ::open((root / ".lock").c_str(), O_WRONLY | O_CREAT, 0644);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // This read blocks until the child has tried for the lock; without it the open below could come
  // first and succeed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Must run before done[1] is closed, since closing it ends the child and frees the lock. The
  // result is checked after the child has been reaped.
  auto lib = open_library_locked(root);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(lib);
  ASSERT_EQ(lib.error().kind(), CiteError::Kind::LibraryLocked);
  EXPECT_EQ(lib.error().message(), "library locked by another process (PID " + std::to_string(child) + ")");
}

TEST(LibraryTest, ListingKeepsTomlNamesOfAnyKindSortedByBytes) {
  TempDir tmp;
  auto root = tmp.path();
  ASSERT_TRUE(open_library(root));
  // The suffix match is exact and case-sensitive, so "c.TOML" and the ".tmp" name drop out, while
  // ".toml" yields the empty key. The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the
  // bytes EF BF BD.
  for (auto name : {"b.toml", "A.toml", "a.toml", "notes.txt", "c.TOML", ".toml", "\xff.toml", "e.toml.x1y2.tmp"})
    write_file(root / "entries" / name, "");
  // A directory with a matching name is listed as well.
  fs::create_directory(root / "entries" / "d.toml");
  auto keys = list_entry_keys(root);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "A", "a", "b", "d", "\xEF\xBF\xBD"}));
}

TEST(LibraryTest, ListingAnEmptyOrMissingDirectory) {
  TempDir tmp;
  auto lib = open_library(tmp.path());
  ASSERT_TRUE(lib);
  auto keys = list_entry_keys(*lib);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  // A missing entries directory is an error and must not look like an empty library.
  fs::remove(tmp.path() / "entries");
  keys = list_entry_keys(*lib);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind(), CiteError::Kind::Io);
}

TEST(LibraryTest, PathsAndExistence) {
  TempDir tmp;
  fs::path r = tmp.path();
  EXPECT_EQ(entry_path(r, "smith-2020-gra"), r / "entries" / "smith-2020-gra.toml");
  EXPECT_EQ(pdf_path(r, "smith-2020-gra").value(), r / "pdfs" / "smith-2020-gra.pdf");
  EXPECT_EQ(embedding_path(r, "smith-2020-gra").value(), r / "embeddings" / "smith-2020-gra.bin");

  EXPECT_FALSE(entry_exists(r, "k"));  // no entries directory yet
  ASSERT_TRUE(open_library(r));
  EXPECT_FALSE(entry_exists(r, "k"));
  fs::create_directory(r / "entries" / "k.toml");
  EXPECT_TRUE(entry_exists(r, "k"));
  write_file(r / "entries" / "f.toml", "");
  EXPECT_TRUE(entry_exists(r, "f"));
  // With the key "g\0" the path would be cut at the null byte when passed to the system and would
  // hit this file "g". The check must say no all the same.
  write_file(r / "entries" / "g", "");
  EXPECT_FALSE(entry_exists(r, std::string("g\0", 2)));
}

TEST(LibraryTest, WritePathsRefuseKeysThatAreNotOneFileName) {
  struct Row {
    std::string key;
    bool ok;
  };
  // Linux names: Windows device names, control characters and the empty key
  // are ordinary; only what leaves the directory or cuts the name is refused.
  std::vector<Row> rows = {
      {"smith-2020-gra", true}, {"a.b", true},     {"...", true},       {"CONSOLE", true},
      {"com0", true},           {"lpt10", true},   {"g\xC3\xB6" "del", true}, {"", true},
      {"CON", true},            {"con", true},     {"aux", true},       {"Nul.tar", true},
      {"aux ", true},           {"COM1", true},    {"lpt9.x", true},    {"prn", true},
      {"tab\there", true},      {"a\nb", true},    {"\x7f", true},      {"\x01", true},
      {".", false},             {"..", false},     {"a/b", false},      {"../x", false},
      {"/", false},             {"a\\b", false},   {"c:x", false},      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // The key check and both path functions must agree on each row, so no path is built from a
    // refused key.
    EXPECT_EQ(check_file_key(row.key).has_value(), row.ok);
    auto pdf = pdf_path("/lib", row.key);
    auto emb = embedding_path("/lib", row.key);
    EXPECT_EQ(pdf.has_value(), row.ok);
    EXPECT_EQ(emb.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(pdf.error().kind(), CiteError::Kind::InvalidCitekey);
      EXPECT_TRUE(pdf.error().message().starts_with("invalid citekey: key \"")) << pdf.error().message();
    }
  }
}

}  // namespace
}  // namespace velmora::cite
