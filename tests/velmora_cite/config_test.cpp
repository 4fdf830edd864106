/*
 * Checks the path from environment variables and a TOML config file to a running cite runtime,
 * down to the User-Agent its HTTP clients send. Parsing, serialising and the choice of contact
 * addresses are tested on plain values, while the RuntimeTest cases run init_cite_runtime on files
 * in a temporary directory. The environment has to be set before that call, since it decides the
 * root, library and config paths. A missing config file is created with the defaults, but an
 * existing one is left as it is, even when empty or malformed.
 */
#include "velmora_cite/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support.hpp"
#include "support/loopback_http.hpp"
#include "velmora_cite/runtime.hpp"

namespace velmora::cite {
namespace {

using testing::EnvGuard;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Compared byte for byte with both the serialised defaults and the file written on first start, so
// a changed default, key order or blank line must be changed here too.
constexpr std::string_view kDefaultFile =
    "schema_version = 1\n"
    "\n"
    "[user]\n"
    "name = \"\"\n"
    "\n"
    "[user.email]\n"
    "default = \"\"\n"
    "crossref = \"\"\n"
    "openalex = \"\"\n"
    "arxiv = \"\"\n"
    "unpaywall = \"\"\n"
    "zotero = \"\"\n"
    "openlibrary = \"\"\n"
    "google_books = \"\"\n"
    "\n"
    "[user.defaults]\n"
    "auto_push_agent_finds_to_zotero = false\n"
    "audit_required_sources = [\"crossref\"]\n"
    "audit_freshness_window_days = 90\n";

constexpr std::string_view kNoRoot = "cannot determine the velmora base directory; set VELMORA_ROOT to an explicit path";

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    // The root lies inside the temporary directory, which keeps the tests away from the user's own
    // files. The other two variables are unset because they would override the paths derived from
    // the root.
    env_.set("VELMORA_ROOT", (tmp_.path() / "root").string());
    env_.unset("VELMORA_LIBRARY");
    env_.unset("VELMORA_CONFIG");
  }
  // Where the config file lives as long as VELMORA_CONFIG is unset or empty.
  std::filesystem::path config_path() const { return tmp_.path() / "root" / "config.toml"; }

  // Declared before env_, so it is constructed first and destroyed last.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(RuntimeTest, FirstStartWritesTheDefaultFileAndLaterStartsReadIt) {
  auto first = init_cite_runtime();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(slurp(config_path()), kDefaultFile);
  // Only the path is settled at this point: the count of one directory entry below shows that
  // start-up does not create the library directory.
  EXPECT_EQ(first->library_dir, tmp_.path() / "root" / "library");
  EXPECT_EQ(first->runtime->library_root, first->library_dir);
  EXPECT_EQ(first->runtime->global_config, GlobalConfig{});
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // A rewrite would produce the same text, so comparing contents could not reveal it; the
  // modification time can.
  auto before = std::filesystem::last_write_time(config_path());
  auto second = init_cite_runtime();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->runtime->global_config, GlobalConfig{});
  EXPECT_EQ(std::filesystem::last_write_time(config_path()), before);
}

// Checks both directions, text to values and values to text, so the parser and the writer cannot
// drift apart on the defaults.
TEST(ConfigTest, DefaultFileReadsBackAsTheDefaults) {
  auto parsed = parse_global_config(kDefaultFile, "config.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, GlobalConfig{});
  auto text = global_config_toml(GlobalConfig{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultFile);
}

// Absent keys keep their defaults and unknown keys are ignored whatever their type, as with "name
// = 1" under [user.email].
TEST(ConfigTest, ReadsFilesOfEveryShape) {
  struct Row {
    std::string name;
    std::string text;
    std::function<void(GlobalConfig&)> expect;  // edits applied to the defaults
  };
  std::vector<Row> rows = {
      {"empty file", "", [](GlobalConfig&) {}},
      {"only email crossref", "[user.email]\ncrossref = \"me@x.org\"\n",
       [](GlobalConfig& c) { c.user.email.crossref = "me@x.org"; }},
      {"unknown keys everywhere",
       "extra = 1\n[user]\nnick = \"n\"\n[user.email]\nfax = 3\n[user.defaults]\nfoo = [1]\n[other]\nx = 1\n",
       [](GlobalConfig&) {}},
      {"empty sources and schema 2", "schema_version = 2\n[user.defaults]\naudit_required_sources = []\n",
       [](GlobalConfig& c) {
         // A schema version other than 1 is accepted and kept as read.
         c.schema_version = 2;
         // An explicit empty list replaces the default of one source, "crossref"; it is not
         // treated as a missing key.
         c.user.defaults.audit_required_sources.clear();
       }},
      {"blank address is kept", "[user.email]\ndefault = \"  \"\nname = 1\n",
       [](GlobalConfig& c) { c.user.email.default_ = "  "; }},
      {"all defaults keys", "[user]\nname = \"Ann\"\n[user.defaults]\nauto_push_agent_finds_to_zotero = true\n"
                            "audit_freshness_window_days = 4294967295\n",
       [](GlobalConfig& c) {
         c.user.name = "Ann";
         c.user.defaults.auto_push_agent_finds_to_zotero = true;
         // The largest value 32 unsigned bits can hold. One more, 4294967296, is refused in the
         // table of malformed files.
         c.user.defaults.audit_freshness_window_days = 4294967295u;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GlobalConfig want;
    row.expect(want);
    auto got = parse_global_config(row.text, "/c/config.toml");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// A known key with the wrong type or an out-of-range value fails the whole parse instead of
// falling back to its default.
TEST(ConfigTest, RefusesMalformedFilesNamingThePath) {
  struct Row {
    std::string name;
    std::string text;
    // Text the message must contain, mostly the offending key. An empty needle is found in any
    // string, so those rows check only the error kind and the path prefix.
    std::string needle;
  };
  std::vector<Row> rows = {
      {"negative window", "[user.defaults]\naudit_freshness_window_days = -1\n", "audit_freshness_window_days"},
      {"window above u32", "[user.defaults]\naudit_freshness_window_days = 4294967296\n", "u32"},
      {"email as a string", "[user]\nemail = \"me@x.org\"\n", "user.email"},
      {"schema as string", "schema_version = \"1\"\n", "schema_version"},
      {"sources hold a number", "[user.defaults]\naudit_required_sources = [\"a\", 2]\n", "audit_required_sources"},
      {"flag as string", "[user.defaults]\nauto_push_agent_finds_to_zotero = \"yes\"\n", "auto_push"},
      {"duplicate key", "schema_version = 1\nschema_version = 2\n", ""},
      {"syntax", "[user\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path serves only to label errors here, since the text is passed in directly.
    auto got = parse_global_config(row.text, "/c/config.toml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CiteError::Kind::TomlParse);
    EXPECT_TRUE(got.error().message().starts_with("TOML parse error in /c/config.toml: ")) << got.error().message();
    EXPECT_NE(got.error().message().find(row.needle), std::string::npos) << got.error().message();
  }
}

TEST_F(RuntimeTest, MalformedFileFailsStartUpAndIsNeverReplaced) {
  // Valid TOML with a value out of range, so the refusal comes from checking the value and not
  // from the syntax.
  std::string bad = "[user.defaults]\naudit_freshness_window_days = -1\n";
  write_file(config_path(), bad);
  auto got = init_cite_runtime();
  ASSERT_FALSE(got);
  // Start-up puts its own prefix before the parser's message, which still names the file.
  EXPECT_TRUE(got.error().message().starts_with("init cite runtime: TOML parse error in " + config_path().string()))
      << got.error().message();
  EXPECT_EQ(slurp(config_path()), bad);
}

TEST_F(RuntimeTest, EmptyFileMeansDefaultsAndStaysEmpty) {
  // An existing empty file is not the same as a missing one: both give the defaults, but only the
  // missing one is written.
  write_file(config_path(), "");
  auto got = init_cite_runtime();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->runtime->global_config, GlobalConfig{});
  EXPECT_EQ(slurp(config_path()), "");
}

TEST_F(RuntimeTest, UnreadableFilesAreIoErrors) {
  // The byte 0xff cannot occur in UTF-8. Such a file is reported as an I/O error, not as a TOML
  // parse error, and its bytes stay untouched.
  write_file(config_path(), "name = \"\xff\"\n");
  auto got = init_cite_runtime();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("init cite runtime: library I/O error: ")) << got.error().message();
  EXPECT_EQ(slurp(config_path()), "name = \"\xff\"\n");

  // The path exists but cannot be read as a file, so start-up must fail rather than treat the
  // config as missing and write defaults.
  env_.set("VELMORA_CONFIG", tmp_.path().string());  // a directory
  got = init_cite_runtime();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("init cite runtime: library I/O error: ")) << got.error().message();
}

TEST_F(RuntimeTest, ConfigPathFollowsVelmoraConfig) {
  // An empty value counts as unset, so the file still appears under the root.
  env_.set("VELMORA_CONFIG", "");
  ASSERT_TRUE(init_cite_runtime());
  EXPECT_EQ(slurp(config_path()), kDefaultFile);

  // Neither "a" nor "b" exists yet; start-up has to create both before it can write the file.
  auto nested = tmp_.path() / "a" / "b" / "my.toml";
  env_.set("VELMORA_CONFIG", nested.string());
  ASSERT_TRUE(init_cite_runtime());
  EXPECT_EQ(slurp(nested), kDefaultFile);

  write_file(nested, "[user.email]\ndefault = \"d@x.org\"\n");
  auto got = init_cite_runtime();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->runtime->global_config.user.email.default_, "d@x.org");
}

TEST_F(RuntimeTest, UndeterminableBaseDirectoryFailsWhateverElseIsSet) {
  // Removes the variables a base directory could be derived from, on Windows as well as on
  // Unix-like systems.
  for (const char* v : {"VELMORA_ROOT", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) env_.unset(v);
  // Explicit library and config paths do not make up for a missing base directory. The failure
  // also comes before any config is written, as the last check shows.
  env_.set("VELMORA_LIBRARY", (tmp_.path() / "lib").string());
  env_.set("VELMORA_CONFIG", (tmp_.path() / "c.toml").string());
  auto got = init_cite_runtime();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve library root: " + std::string(kNoRoot));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "c.toml"));
}

TEST_F(RuntimeTest, FetchersCarryTheirSettingsAndContactUserAgents) {
  // Guards the map, which the server's handler writes and the test body reads. Both are declared
  // before the server and so outlive it.
  std::mutex mu;
  std::map<std::string, std::string> agents;  // path -> User-Agent
  test_support::LoopbackHttpServer server([&](const test_support::HttpRequest& req) {
    std::lock_guard lk(mu);
    // A missing header is stored as an empty string, which then fails the comparison with the
    // expected agent.
    agents[req.path] = req.header("User-Agent").value_or("");
    return test_support::HttpReply{200, "{}", {{"Content-Type", "application/json"}}};
  });

  env_.set("VELMORA_LIBRARY", (tmp_.path() / "lib").string());
  // Sets two of the four contacts and no default, so arXiv and Open Library have to fall back to
  // the built-in address.
  write_file(config_path(), "[user.email]\ncrossref = \"c@x.org\"\ngoogle_books = \"g@x.org\"\n");
  const std::string base = server.base();
  // Each service gets its own path on the one server, which lets the recorded agents be told
  // apart.
  CiteSettings settings{"builtin@x.org", base + "/crossref", base + "/arxiv", base + "/openlibrary",
                        base + "/googlebooks"};
  auto got = init_cite_runtime(settings);
  ASSERT_TRUE(got) << got.error().message();
  const CiteRuntime& rt = *got->runtime;
  EXPECT_EQ(got->library_dir, tmp_.path() / "lib");
  EXPECT_EQ(rt.library_root, tmp_.path() / "lib");
  EXPECT_EQ(rt.crossref_fetcher->base_url(), base + "/crossref");
  // CiteSettings is given no timing or retry values here, so these checks pin the ones the runtime
  // chooses itself.
  EXPECT_EQ(rt.crossref_fetcher->backoff_base(), std::chrono::milliseconds(200));
  EXPECT_EQ(rt.crossref_fetcher->max_retries(), 2u);
  EXPECT_EQ(rt.arxiv_fetcher->base_url(), base + "/arxiv");
  EXPECT_EQ(rt.arxiv_fetcher->backoff_base(), std::chrono::milliseconds(200));
  EXPECT_EQ(rt.arxiv_fetcher->throttle_interval(), std::chrono::milliseconds(3100));
  EXPECT_EQ(rt.arxiv_fetcher->max_retries(), 2u);
  EXPECT_EQ(rt.isbn_chain->primary()->base_url(), base + "/openlibrary");
  EXPECT_EQ(rt.isbn_chain->fallback()->base_url(), base + "/googlebooks");

  struct Probe {
    std::string path;
    // Points at the client held inside the runtime, so the request below uses the very one that
    // was configured. The runtime in got must outlive the probes.
    const HttpClient* client;
    std::string agent;
  };
  for (const auto& p : {Probe{"/crossref", &rt.crossref_fetcher->client(), "velmora-cite/0.1 (mailto:c@x.org)"},
                        Probe{"/arxiv", &rt.arxiv_fetcher->client(), "velmora-cite/0.1 (mailto:builtin@x.org)"},
                        Probe{"/openlibrary", &rt.isbn_chain->primary()->client(),
                              "velmora-cite/0.1 (mailto:builtin@x.org)"},
                        Probe{"/googlebooks", &rt.isbn_chain->fallback()->client(),
                              "velmora-cite/0.1 (mailto:g@x.org)"}}) {
    SCOPED_TRACE(p.path);
    http::Request req;
    req.url = base + p.path;
    // Sends through the bare client, so the fetchers' own request and response handling plays no
    // part.
    auto res = (*p.client)->send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // Taken only after send has returned. Holding it during the request would block the handler,
    // which needs the same lock before it can reply.
    std::lock_guard lk(mu);
    EXPECT_EQ(agents[p.path], p.agent);
  }
}

TEST_F(RuntimeTest, ContactThatIsNoHeaderValueStopsStartUp) {
  // The doubled backslashes leave TOML escapes in the file, which the parser turns into a real
  // carriage return and line feed. These cannot stand in a User-Agent header, so building the
  // arXiv client fails and start-up with it.
  write_file(config_path(), "[user.email]\narxiv = \"a@x.org\\r\\nX-Evil: 1\"\n");
  auto got = init_cite_runtime();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("init cite runtime: cannot build the arXiv HTTP client: "))
      << got.error().message();
}

TEST(ConfigTest, ContactAddressesFallBackInOrder) {
  struct Row {
    std::string name;
    EmailOverrides email;
    // In the order Crossref, arXiv, Open Library, Google Books. Each takes its own address first,
    // then the configured default, then the built-in one.
    FetcherContacts fetchers;
    // Falls back to the configured default but never to the built-in address, so it is empty when
    // neither is set.
    std::optional<std::string> unpaywall;
  };
  const std::string b = "builtin@x.org";
  EmailOverrides only_crossref;
  // An address set for one service is not lent to the others: they get the built-in one here.
  only_crossref.crossref = "c@x.org";
  EmailOverrides only_default;
  only_default.default_ = "d@x.org";
  EmailOverrides own;
  // Crossref has no address of its own in this row, so it is the one fetcher that shows the
  // default.
  own.default_ = "d@x.org";
  own.arxiv = "a@x.org";
  own.openlibrary = "o@x.org";
  own.google_books = "g@x.org";
  own.unpaywall = "u@x.org";
  std::vector<Row> rows = {
      {"nothing set", {}, {b, b, b, b}, std::nullopt},
      {"crossref only", only_crossref, {"c@x.org", b, b, b}, std::nullopt},
      {"default only", only_default, {"d@x.org", "d@x.org", "d@x.org", "d@x.org"}, "d@x.org"},
      {"own addresses", own, {"d@x.org", "a@x.org", "o@x.org", "g@x.org"}, "u@x.org"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_fetcher_contacts(row.email, b), row.fetchers);
    EXPECT_EQ(unpaywall_contact(row.email), row.unpaywall);
  }
  EXPECT_EQ(contact_user_agent("me@x.org"), "velmora-cite/0.1 (mailto:me@x.org)");
}

}  // namespace
}  // namespace velmora::cite
