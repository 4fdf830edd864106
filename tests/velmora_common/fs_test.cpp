/*
 * Writes files with write_file_atomic, reads them back with read_file_bytes, and checks the error
 * each reader gives when opening or reading fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"fs"};
};

// Sizes around the first guess and the growth steps, and a file whose size
// stat does not know (procfs reports 0).
TEST_F(ReadFile, WholeFileAtEverySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3} << 20}) {
    std::string bytes(size, '\0');
    // 131 is odd, so the pattern passes through all 256 byte values, NUL included, and a reader
    // that treats the content as text would fail the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const auto path = dir_ / ("f" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(path, bytes));
    auto read = read_file_bytes(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
  auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status);
  // VmHWM lies inside the status text, so finding it shows that a reported size of 0 was not taken
  // as an empty file.
  EXPECT_NE(status->find("VmHWM"), std::string::npos);
}

TEST_F(ReadFile, FailuresSayWhereTheyStopped) {
  auto missing = read_file_bytes(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_TRUE(missing.error().opening);

  // A directory opens but does not read.
  auto directory = read_file_bytes(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().err, EISDIR);
  // opening separates a failed open from a read that failed afterwards.
  EXPECT_FALSE(directory.error().opening);

  auto text = read_file(dir_ / "absent");
  ASSERT_FALSE(text);
  // read_file gives the failure as one string: the path, then the system's message.
  EXPECT_EQ(text.error(), (dir_ / "absent").string() + ": No such file or directory");
}

}  // namespace
}  // namespace velmora::common
