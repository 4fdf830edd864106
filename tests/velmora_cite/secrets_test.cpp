/*
 * Checks how Zotero credentials are put together from two environment variables and a TOML secrets
 * file. The fixture starts with both variables unset and a file path in a fresh temporary
 * directory; each test then sets variables, writes a file, and calls the resolver. A variable wins
 * over the file value by value, yet a broken file fails the call even when both variables are set.
 * Further tests make sure that secret values stay out of errors and logs, and that loose file
 * permissions cause a warning but no failure.
 */
#include "velmora_cite/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"
#include "support/log_capture.hpp"

namespace velmora::cite {
namespace {

using test_support::ScopedLogCapture;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// Both variables are removed before each test, so credentials in the shell that runs the tests
// cannot change a result.
class SecretsTest : public ::testing::Test {
 protected:
  SecretsTest() : path_(tmp_.path() / "secrets.toml") {
    env_.unset(kZoteroApiKeyEnv);
    env_.unset(kZoteroUserIdEnv);
  }
  // The default mode gives no access to group or others and so causes no permission warning. The
  // mode is set after writing, which keeps the umask from altering it.
  void secrets(std::string_view text, mode_t mode = 0600) {
    write_file(path_, text);
    ::chmod(path_.c_str(), mode);
  }

  // Must stay above path_: members are initialised in declaration order, and path_ is built from
  // this directory.
  TempDir tmp_;
  EnvGuard env_;
  std::filesystem::path path_;
};

constexpr std::string_view kComplete = "schema_version = 1\n[zotero]\napi_key = \"file-key\"\nuser_id = \"42\"\n";

TEST_F(SecretsTest, EachValueComesFromEnvironmentElseFile) {
  struct Row {
    std::string name;
    std::optional<std::string> env_key, env_user;
    std::optional<std::string> file;
    std::optional<ZoteroCredentials> want;  // none: ZoteroCredentialsMissing
  };
  // Emptiness means different things by source: an empty variable counts as unset and falls back
  // to the file, while an empty api_key in the file is taken as the key. A file without a [zotero]
  // table is valid but supplies nothing, so one variable beside it is still not enough.
  std::vector<Row> rows = {
      {"env only", "k", "u", std::nullopt, ZoteroCredentials{"k", "u"}},
      {"file only", std::nullopt, std::nullopt, std::string(kComplete), ZoteroCredentials{"file-key", "42"}},
      {"empty user env falls back to file", "k", "", std::string(kComplete), ZoteroCredentials{"k", "42"}},
      {"env wins over file", "k", "u", std::string(kComplete), ZoteroCredentials{"k", "u"}},
      {"empty key in file is a key", std::nullopt, std::nullopt,
       "schema_version = 1\n[zotero]\napi_key = \"\"\nuser_id = \"7\"\n", ZoteroCredentials{"", "7"}},
      {"unknown keys ignored", std::nullopt, std::nullopt,
       "schema_version = 9\nother = 1\n[zotero]\napi_key = \"a\"\nuser_id = \"b\"\nlibrary = \"x\"\n[more]\n",
       ZoteroCredentials{"a", "b"}},
      {"schema only", std::nullopt, std::nullopt, "schema_version = 1\n", std::nullopt},
      {"schema only with one env", "k", std::nullopt, "schema_version = 1\n", std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty env counts as unset", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.env_key) env_.set(kZoteroApiKeyEnv, *row.env_key);
    else env_.unset(kZoteroApiKeyEnv);
    if (row.env_user) env_.set(kZoteroUserIdEnv, *row.env_user);
    else env_.unset(kZoteroUserIdEnv);
    // Removes the previous row's file, so rows without one really run without one.
    std::filesystem::remove(path_);
    if (row.file) secrets(*row.file);

    auto got = resolve_zotero_credentials(path_);
    if (row.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->api_key, row.want->api_key);
      EXPECT_EQ(got->user_id, row.want->user_id);
    } else {
      ASSERT_FALSE(got);
      // The text is the same whether one value is missing or both, and it names both variables and
      // the file.
      EXPECT_EQ(got.error().message(),
                "Zotero credentials missing. Checked env vars ZOTERO_API_KEY and ZOTERO_USER_ID, and secrets file " +
                    path_.string() + ". Run `velmora cite zotero login` to set them, or export the env vars.");
    }
  }
}

TEST_F(SecretsTest, MalformedFileFailsEvenWithBothVariablesAndNeverShowsValues) {
  // This value carries the same S3CRET marker as the files, so the searches below would also catch
  // a leak from the environment.
  env_.set(kZoteroApiKeyEnv, "env-S3CRET");
  env_.set(kZoteroUserIdEnv, "u");
  struct Row {
    std::string name;
    std::string text;
  };
  // The rows range from syntax errors to well-formed TOML of the wrong shape. A numeric user_id is
  // refused, not converted to text, and a [zotero] table must hold both fields even though the
  // variables would supply them.
  std::vector<Row> rows = {
      {"syntax", "schema_version = 1\n[zotero]\napi_key = S3CRET\nuser_id = \"u\"\n"},
      {"unterminated", "schema_version = 1\n[zotero]\napi_key = \"S3CRET\nuser_id = \"u\"\n"},
      {"repeated key", "schema_version = 1\n[zotero]\napi_key = \"S3CRET\"\napi_key = \"S3CRET\"\nuser_id = \"u\"\n"},
      {"wrong type", "schema_version = 1\n[zotero]\napi_key = [\"S3CRET\"]\nuser_id = \"u\"\n"},
      {"user id as number", "schema_version = 1\n[zotero]\napi_key = \"S3CRET\"\nuser_id = 5\n"},
      {"no user id", "schema_version = 1\n[zotero]\napi_key = \"S3CRET\"\n"},
      {"no schema version", "[zotero]\napi_key = \"S3CRET\"\nuser_id = \"u\"\n"},
      {"zotero not a table", "schema_version = 1\nzotero = \"S3CRET\"\n"},
  };
  // Declared outside the loop to gather the log lines of all rows for the check at the end.
  ScopedLogCapture log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    secrets(row.text);
    auto got = resolve_zotero_credentials(path_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CiteError::Kind::TomlParse);
    EXPECT_TRUE(got.error().message().starts_with("TOML parse error in " + path_.string() + ": "));
    EXPECT_EQ(got.error().message().find("S3CRET"), std::string::npos) << got.error().message();
    // The debug text is searched as well, since it may hold more than the message does.
    EXPECT_EQ(got.error().debug().find("S3CRET"), std::string::npos);
  }
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
}

TEST_F(SecretsTest, MissingFieldsAreNamed) {
  secrets("schema_version = 1\n[zotero]\napi_key = \"k\"\n");
  auto got = resolve_zotero_credentials(path_);
  ASSERT_FALSE(got);
  // The missing field is named, which tells the user what to add without quoting the file.
  EXPECT_NE(got.error().message().find("missing field `user_id`"), std::string::npos) << got.error().message();
  secrets("[zotero]\napi_key = \"k\"\nuser_id = \"u\"\n");
  got = resolve_zotero_credentials(path_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("missing field `schema_version`"), std::string::npos);
}

TEST_F(SecretsTest, UnreadableFileIsIo) {
  // The byte 0xfe is never valid in UTF-8. It stands in a TOML comment, yet the file already fails
  // as unreadable text, so the kind is Io and not TomlParse.
  secrets("schema_version = 1\n# \xfe\n");
  auto got = resolve_zotero_credentials(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);

  std::filesystem::remove(path_);
  // The path exists but cannot be read as a file. This must not be treated like an absent file,
  // which would end in the missing-credentials message.
  std::filesystem::create_directory(path_);
  got = resolve_zotero_credentials(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CiteError::Kind::Io);
}

TEST_F(SecretsTest, WarnsWhenGroupOrOthersCanRead) {
  struct Row {
    mode_t mode;
    bool warns;
  };
  // Read permission for group (0640) or for others (0604) is enough on its own to warn; 0400 shows
  // that owner-only modes other than 0600 are accepted.
  for (auto row : {Row{0600, false}, Row{0400, false}, Row{0640, true}, Row{0604, true}, Row{0644, true}}) {
    SCOPED_TRACE(row.mode);
    // Created anew for each mode, so the event count belongs to a single call.
    ScopedLogCapture log;
    secrets(kComplete, row.mode);
    // The credentials are still returned when the mode is too open; the warning does not block
    // them.
    ASSERT_TRUE(resolve_zotero_credentials(path_));
    auto events = log->events();
    ASSERT_EQ(events.size(), row.warns ? 1u : 0u);
    if (row.warns) {
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_NE(events[0].line().find(path_.string()), std::string::npos);
      EXPECT_NE(events[0].line().find("chmod 600"), std::string::npos);
      // The warning names the file and the remedy but must not quote the key stored in it.
      EXPECT_EQ(events[0].line().find("file-key"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::cite
