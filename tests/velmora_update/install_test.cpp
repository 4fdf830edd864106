/*
 * Feeds tarballs built in memory to install_update and looks at what it leaves in a temporary
 * folder. An entry is chosen by the last part of its path and its type, and lands directly in the
 * install folder through a staging file that is renamed over the target. Binaries go in one after
 * another in archive order, so an error at the second leaves the first installed. Many tests
 * compare the complete folder listing, which catches a leftover staging file as well as a missing
 * binary.
 */
#include "velmora_update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "test_support.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::file;
using testing::make_tarball;
using testing::read_bytes;
using testing::TarEntry;

class Install : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp.path(); }
  // Sorted because a directory is iterated in no fixed order. Names starting with a dot are
  // included, so staging files show up; folders are listed but not entered.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir tmp;
};

TEST_F(Install, BinaryInASubFolderLandsDirectlyInTheInstallFolder) {
  auto result = install_update(make_tarball({{TarEntry::Type::Dir, "release/", ""},
                                             file("release/README", "docs"),
                                             file("release/velmora-daemon", "daemon v2")}),
                               dir());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{"velmora-daemon"});
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"velmora-daemon"});
  EXPECT_EQ(read_bytes(dir() / "velmora-daemon"), "daemon v2");
  // Right contents are not enough: the installed file must also be executable.
  EXPECT_EQ(::access((dir() / "velmora-daemon").c_str(), X_OK), 0);
}

TEST_F(Install, BothBinariesInArchiveOrderAndOnlyTheRunningOneIsSwappedInPlace) {
  test_support::ScopedLogCapture logs;
  const fs::path exe = dir() / "velmora-daemon";
  testing::write_bytes(exe, "daemon v1");
  ::chmod(exe.c_str(), 0750);
  // The running executable is passed as this link, so it matches the install target only once the
  // link is resolved. The link has to survive too, as the listing further down expects it.
  fs::create_symlink(exe, dir() / "exe-link");
  // Stands for the running image: it must keep reading the old bytes.
  int image = ::open(exe.c_str(), O_RDONLY);

  auto result = install_update(make_tarball({file("bin/velmora", "cli v2"), file("velmora-daemon", "daemon v2")}),
                               dir(), {.running_exe = dir() / "exe-link"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (std::vector<std::string>{"velmora", "velmora-daemon"}));
  EXPECT_EQ(read_bytes(dir() / "velmora"), "cli v2");
  EXPECT_EQ(read_bytes(exe), "daemon v2");
  struct stat st {};
  ::stat(exe.c_str(), &st);
  // The mode set on the old daemon carries over to its replacement.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  char old[16] = {0};
  // The descriptor was opened before the install and still gives the 9 bytes of "daemon v1". That
  // holds only if the new file takes over the name; writing into the old file would change what
  // the descriptor reads. The buffer starts zeroed, so the text is terminated for the comparison.
  EXPECT_EQ(::pread(image, old, sizeof old, 0), 9);
  EXPECT_STREQ(old, "daemon v1");
  ::close(image);
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"exe-link", "velmora", "velmora-daemon"}));
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO velmora_daemon::update: binary installed target=" +
                          log::debug_quote((dir() / "velmora").string()) + " running=false");
  EXPECT_EQ(lines[1],
            "INFO velmora_daemon::update: binary installed target=" + log::debug_quote(exe.string()) + " running=true");
}

TEST_F(Install, OnlyNonEmptyRegularFilesWithTheExactNamesCount) {
  struct Row {
    std::string name;
    std::vector<TarEntry> entries;
  };
  // None of these entries counts as a binary, so every row ends in the same error. The links show
  // that the name isn't enough: only a regular file with contents is taken, and a link is not
  // followed.
  const std::vector<Row> rows = {
      {"case differs", {file("Velmora-daemon", "x"), file("VELMORA", "x")}},
      {"windows names", {file("velmora-daemon.exe", "x"), file("velmora.exe", "x")}},
      {"longer names", {file("velmora-daemonx", "x"), file("my-velmora", "x")}},
      {"symlink named like the binary", {{TarEntry::Type::Symlink, "velmora-daemon", "/etc/passwd"}}},
      {"hard link named like the binary", {file("other", "x"), {TarEntry::Type::Hardlink, "velmora", "other"}}},
      {"directory named like the binary", {{TarEntry::Type::Dir, "velmora/", ""}}},
      {"empty file", {file("velmora-daemon", "")}},
      {"no entries", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = install_update(make_tarball(row.entries), dir());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "no velmora binary found inside tarball");
    // The rows share one folder, so anything a row left behind would fail the later ones too.
    EXPECT_TRUE(names_in_dir().empty());
  }
}

TEST_F(Install, PathsInTheArchiveNeverLeaveTheInstallFolder) {
  const fs::path inner = dir() / "inner";
  fs::create_directories(inner);
  auto result = install_update(make_tarball({file("../../velmora", "cli"), file("/abs/velmora-daemon", "d")}), inner);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"inner"});
  // Only the last part of each path is used: "../../velmora" becomes inner/velmora and
  // "/abs/velmora-daemon" becomes inner/velmora-daemon.
  EXPECT_EQ(read_bytes(inner / "velmora"), "cli");
  EXPECT_EQ(read_bytes(inner / "velmora-daemon"), "d");
}

TEST_F(Install, UnreadableTarballsFailBeforeAnythingIsWritten) {
  // The first entry is complete long before the archive ends, so an installer that wrote while
  // unpacking would leave a daemon behind in the damaged cases.
  std::string good = make_tarball({file("velmora-daemon", std::string(100000, 'd')), file("velmora", "c")});
  std::string corrupt = good;
  // Flips bits in every seventh byte but spares 20 at both ends, more than the fixed gzip header
  // of 10 and the trailer of 8, so the stream still looks like gzip. The bound is unsigned and
  // would wrap for an archive shorter than 20 bytes.
  for (std::size_t i = 20; i < corrupt.size() - 20; i += 7) corrupt[i] ^= 0x5A;
  struct Row {
    std::string name, bytes;
  };
  // The plain tar holds a proper daemon entry and is refused just the same, because the gzip layer
  // is required.
  for (const Row& row : {Row{"corrupt gzip stream", corrupt}, Row{"truncated", good.substr(0, good.size() / 2)},
                         Row{"plain tar", make_tarball({file("velmora-daemon", "d")}, false)},
                         Row{"not an archive", "hello, world"}, Row{"empty", ""}}) {
    SCOPED_TRACE(row.name);
    auto result = install_update(row.bytes, dir());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::TarballExtraction) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with("tarball extraction failed: ")) << result.error().message();
    EXPECT_TRUE(names_in_dir().empty());
  }
}

TEST_F(Install, BinaryAboveTheSizeCapIsRefused) {
  // Five bytes against a cap of four. The entry is reported as an extraction error, not skipped as
  // if the archive held no binary.
  auto result = install_update(make_tarball({file("velmora", "12345")}), dir(), {.max_binary_bytes = 4});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateErrorKind::TarballExtraction);
  EXPECT_TRUE(names_in_dir().empty());
}

TEST_F(Install, ASecondFailureKeepsTheFirstInstallAndLeavesNoStagingFile) {
  fs::create_directories(dir() / "velmora-daemon" / "busy");  // a rename can't replace it
  auto result = install_update(make_tarball({file("velmora", "cli v2"), file("velmora-daemon", "d")}), dir());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateErrorKind::Io);
  // The binary installed before the failure stays; there is no rollback across the two.
  EXPECT_EQ(read_bytes(dir() / "velmora"), "cli v2");
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"velmora", "velmora-daemon"}));
}

TEST_F(Install, MissingInstallFolderIsAnIoErrorNamingTheStagingFile) {
  auto result = install_update(make_tarball({file("velmora", "c")}), dir() / "gone");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateErrorKind::Io);
  const std::string prefix =
      "I/O error: No such file or directory at path \"" + (dir() / "gone").string() + "/.velmora-update-";
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with(".tmp\"")) << result.error().message();
  // The staging name has exactly six characters between the prefix and the ending, whose five
  // characters are .tmp and the closing quote.
  EXPECT_EQ(result.error().message().size(), prefix.size() + 6 + 5);
}

}  // namespace
}  // namespace velmora::update
