/*
 * Checks where the daemon's machine id comes from: the file under VELMORA_ROOT, a new version 4
 * UUID stored there when the file holds nothing usable, or the host name when the file cannot be
 * used at all. The fixture points VELMORA_ROOT at a directory that does not exist yet and fixes
 * COMPUTERNAME, so the fallback id is known in advance. Its tests arrange the file or the
 * environment, call load_or_create_machine_id, and then look at the returned id, the file and the
 * log.
 */
#include "velmora_daemon/background/machine_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/log.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon::background {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

// "LEVEL target: message name ...": the values name system errors, which
// differ from one machine to the next.
std::string without_values(const test_support::LogCapture::Event& e) {
  std::string s = std::string(log::level_name(e.level)) + " " + e.target + ": " + e.message;
  // Only the field names are added: an event with one field called error ends in " error", as
  // three of the expected warnings below do.
  for (const auto& f : e.fields) s += " " + f.name;
  return s;
}

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMORA_ROOT", root_.string()).set("COMPUTERNAME", "box");
  }
  fs::path id_file() const { return root_ / "machine-id"; }
  void write_id_file(const std::string& content) {
    // SetUp leaves the directory missing, and opening the stream would not create it.
    fs::create_directories(root_);
    std::ofstream(id_file(), std::ios::binary) << content;
  }
  std::string read_id_file() const { return common::read_file(id_file()).value_or("<missing>"); }

  static bool is_uuid_v4(const std::string& s) {
    // The fixed 4 is the UUID's version digit and [89ab] its variant digit; upper-case hex does
    // not match.
    static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, re);
  }

  testing::ScopedEnv env_;
  test_support::ScopedLogCapture logs_;
  test_support::TempDir dir_{"mid"};
  // Built from dir_, so it must stay declared after it. This sets only the path; the directory
  // itself is left for the code under test to create.
  fs::path root_ = dir_ / "root";
};

TEST_F(MachineId, CreatedOnceThenReadBack) {
  auto id = load_or_create_machine_id();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(read_id_file(), id + "\n");  // 37 bytes
  // A second UUID would differ, so an equal id can only have been read back from the file.
  EXPECT_EQ(load_or_create_machine_id(), id);
  EXPECT_TRUE(logs_->events().empty());
}

TEST_F(MachineId, StoredContent) {
  struct Row {
    const char* name;
    std::string content;
    Opt kept;  // absent: replaced by a new UUID
  };
  // Only blank or undecodable content is replaced; the byte 0xFF cannot occur in UTF-8. No UUID
  // form is demanded of what is already stored.
  const Row rows[] = {
      {"surrounding blank lines are trimmed, file untouched", "\n  my-own-id \n\n", "my-own-id"},
      {"any non-empty content is accepted", "not a uuid at all", "not a uuid at all"},
      {"blank file is replaced", " \n\t\n", std::nullopt},
      {"empty file is replaced", "", std::nullopt},
      {"non-UTF-8 file is replaced", "ab\xFF", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_id_file(row.content);
    auto id = load_or_create_machine_id();
    if (row.kept) {
      EXPECT_EQ(id, *row.kept);
      // Trimming applies to the returned id only: the first row yields my-own-id while its blank
      // lines stay on disk.
      EXPECT_EQ(read_id_file(), row.content);
    } else {
      EXPECT_TRUE(is_uuid_v4(id)) << id;
      EXPECT_EQ(read_id_file(), id + "\n");
    }
  }
}

TEST_F(MachineId, FallsBackToEphemeralWithAWarning) {
  struct Row {
    const char* name;
    std::function<void(testing::ScopedEnv&)> arrange;
    std::string warning;
  };
  // The rows fail at successive steps: no directory to use, a plain file where the directory goes,
  // a directory where the file goes, and a directory that exists but takes no new file.
  const Row rows[] = {
      {"no base directory",
       [](testing::ScopedEnv& env) {
         env.unset("VELMORA_ROOT").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
       },
       "WARN velmora_daemon::machine_id: home directory unknown; using ephemeral machine-id"},
      {"base directory cannot be created", [&](testing::ScopedEnv&) { std::ofstream(root_) << "a file in the way"; },
       "WARN velmora_daemon::machine_id: could not create ~/.velmora for machine-id; using ephemeral id error"},
      {"file cannot be written", [&](testing::ScopedEnv&) { fs::create_directories(id_file()); },
       "WARN velmora_daemon::machine_id: could not write machine-id file; using ephemeral id error"},
      {"read-only base directory (refuses root too)",
       [](testing::ScopedEnv& env) { env.set("VELMORA_ROOT", "/proc/self"); },
       "WARN velmora_daemon::machine_id: could not write machine-id file; using ephemeral id error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv scoped;
    // Earlier rows leave a file or a directory at this path, which would make a later row fail for
    // the wrong reason.
    fs::remove_all(root_);
    test_support::ScopedLogCapture logs;
    row.arrange(scoped);
    EXPECT_EQ(load_or_create_machine_id(), "ephemeral-box");
    const auto events = logs->events();
    // One warning per failure: the code stops at the first step that fails and does not report the
    // following ones too.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(without_values(events[0]), row.warning);
  }
}

TEST(EphemeralMachineId, HostNameOrder) {
  struct Row {
    Opt computername, hostname;
    std::string want;
  };
  // COMPUTERNAME comes first and counts even when empty, but a value that is not UTF-8 is passed
  // over as if unset. With neither variable set, the name is "unknown".
  const Row rows[] = {
      {"win-box", "linux-box", "ephemeral-win-box"},
      {"", "linux-box", "ephemeral-"},  // empty still counts
      {std::nullopt, "linux-box", "ephemeral-linux-box"},
      {"\xFF", "linux-box", "ephemeral-linux-box"},
      {std::nullopt, std::nullopt, "ephemeral-unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    testing::ScopedEnv env;
    env.put("COMPUTERNAME", row.computername).put("HOSTNAME", row.hostname);
    EXPECT_EQ(ephemeral_machine_id(), row.want);
  }
}

}  // namespace
}  // namespace velmora::daemon::background
