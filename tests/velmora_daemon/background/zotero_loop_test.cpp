/*
 * Tests the background Zotero sync: one tick pulls the items changed since a stored version,
 * imports them into a library directory and stores the new version, and a loop repeats that at an
 * interval. A local fake answers each request from a function of its target and records it, so the
 * tests compare the exact URLs as well as the counts, the entries on disk, the state file and the
 * log. The version in the state file links one tick to the next: it becomes the since parameter of
 * the following pull. Failures must leave it as it was, so that nothing is passed over.
 */
#include "velmora_daemon/background/zotero_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/zotero_pulls.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_daemon/background/fake_cloud.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::daemon::background {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedLogCapture;
using nlohmann::json;
using Opt = std::optional<std::string>;

// A fake Zotero that answers each GET from a function of the request target
// (path and query) and records the targets and API keys it was sent.
class FakeZotero {
 public:
  struct Reply {
    int status = 200;
    std::string body = "[]";
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Responder = std::function<Reply(const std::string& target)>;

  // The responder is called from the server's own handler, not from the test's thread, so state it
  // shares with the test has to allow for that.
  explicit FakeZotero(Responder responder)
      : server_([responder = std::move(responder)](const test_support::HttpRequest& r) {
          Reply reply = responder(r.target);
          test_support::HttpReply out{reply.status, std::move(reply.body), {{"Content-Type", "application/json"}}};
          // Added after the fixed Content-Type, so a responder states only the extra headers, such
          // as Last-Modified-Version.
          out.headers.insert(out.headers.end(), reply.headers.begin(), reply.headers.end());
          return out;
        }) {}

  [[nodiscard]] std::string base() const { return server_.base(); }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  [[nodiscard]] std::vector<std::string> api_keys() const {
    std::vector<std::string> out;
    // The placeholder tells a header that was not sent from one sent with an empty value.
    for (const auto& r : server_.requests()) out.push_back(r.header("Zotero-API-Key").value_or("<absent>"));
    return out;
  }

 private:
  test_support::LoopbackHttpServer server_;
};

json item(const std::string& key, std::uint64_t version, json data) {
  return {{"key", key}, {"version", version}, {"data", std::move(data)}};
}
// A paper becomes an entry keyed by last name, year and shortened title words: n = 199 gives
// lee-2021-stu-num-199. It has no DOI, and n serves as its version too.
json paper(std::size_t n) {
  return item("P" + std::to_string(n), n,
              {{"itemType", "journalArticle"},
               {"title", "Study number " + std::to_string(n)},
               {"date", "2021"},
               {"creators", json::array({{{"creatorType", "author"}, {"firstName", "Ann"}, {"lastName", "Lee"}}})}});
}

// The user is 0 because the tests that use this set ZOTERO_BASE_URL but no ZOTERO_USER_ID. Targets
// are compared as text, so the order of the parameters and the encoded comma matter; since and
// start follow at the end.
const std::string kQuery = "/users/0/items?format=json&include=data%2Cbibtex&limit=100";

class ZoteroLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine that runs the tests must not reach a tick, which reads these
    // variables.
    env_.unset("ZOTERO_USER_ID").unset("ZOTERO_API_KEY").unset("ZOTERO_BASE_URL");
  }
  fs::path library() const { return dir_ / "library"; }
  fs::path state_file() const { return library() / "zotero_sync_state.json"; }
  fs::path secrets() const { return dir_ / "secrets.toml"; }
  void put_state(const std::string& text) {
    fs::create_directories(library());
    std::ofstream(state_file(), std::ios::binary) << text;
  }
  // An empty doi leaves the field unset, and an empty zotero_key gives an entry linked to no item.
  // A failed ASSERT here ends only this helper, not the test that called it.
  void put_entry(const std::string& key, const std::string& doi, const std::string& zotero_key) {
    ASSERT_TRUE(cite::open_library(library()));
    cite::Entry e;
    e.key = key;
    e.metadata.title = "Earlier " + key;
    if (!doi.empty()) e.metadata.doi = doi;
    e.zotero.item_key = zotero_key;
    auto w = cite::write_entry(library(), e);
    ASSERT_TRUE(w) << w.error().message();
  }
  std::vector<std::string> entry_keys() const {
    // A library that cannot be listed counts as empty here, so a test for entries that should
    // exist has to name or count them.
    return cite::list_entry_keys(library()).value_or(std::vector<std::string>{});
  }
  std::expected<ZoteroTickCounts, std::string> tick() { return zotero_sync_tick(library(), secrets()); }

  velmora::testing::ScopedEnv env_;
  test_support::TempDir dir_{"zotero-loop"};
};

TEST(ZoteroSyncState, WrittenFormAndWhatReadsBack) {
  // The text has no newline at its end, and the version is written in full up to the largest
  // 64-bit value, 18446744073709551615.
  EXPECT_EQ(zotero_sync_state_text(0), "{\n  \"last_pull_version\": 0\n}");
  EXPECT_EQ(zotero_sync_state_text(18446744073709551615ull), "{\n  \"last_pull_version\": 18446744073709551615\n}");

  const test_support::TempDir dir("zotero-state");
  struct Row {
    Opt text;  // absent: no file
    std::optional<std::uint64_t> want;
  };
  // Other keys and outer whitespace are accepted, trailing text is not. A number one above the
  // 64-bit maximum is refused, not wrapped to 0 or rounded. The last three rows hold a valid
  // version next to arrays nested 1280, 12800 and 128000 deep; such a file must read as no
  // version, without exhausting the stack.
  const Row rows[] = {
      {"{\n  \"last_pull_version\": 41\n}", 41},
      {R"({"other":true,"last_pull_version":7})", 7},
      {"  {\"last_pull_version\": 18446744073709551615}\n", 18446744073709551615ull},
      {std::nullopt, std::nullopt},
      {R"({"last_pull_version":-3})", std::nullopt},
      {R"({"last_pull_version":3.5})", std::nullopt},
      {R"({"last_pull_version":"3"})", std::nullopt},
      {R"({"last_pull_version":18446744073709551616})", std::nullopt},
      {R"({"version":3})", std::nullopt},
      {"[3]", std::nullopt},
      {"{\"last_pull_version\": 3} trailing", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"last_pull_version":3,"x":)" + std::string(1280, '[') + std::string(1280, ']') + "}", std::nullopt},
      {R"({"last_pull_version":3,"x":)" + std::string(12800, '[') + std::string(12800, ']') + "}", std::nullopt},
      {R"({"last_pull_version":3,"x":)" + std::string(128000, '[') + std::string(128000, ']') + "}", std::nullopt},
  };
  for (const auto& row : rows) {
    // Cut to 60 characters, as the deeply nested rows would otherwise fill the trace.
    SCOPED_TRACE(row.text.value_or("<no file>").substr(0, 60));
    // Without this, the row that wants no file would read the one left by the row before it.
    fs::remove(dir / kZoteroSyncStateFile);
    if (row.text) std::ofstream(dir / kZoteroSyncStateFile, std::ios::binary) << *row.text;
    EXPECT_EQ(read_zotero_sync_state(dir.path()), row.want);
  }
}

TEST_F(ZoteroLoopTest, PullsEveryPageSinceTheStoredVersionAndStoresTheNewOne) {
  // The two entries are recognised in different ways: this one by its DOI, which matches
  // 10.1000/dup despite the case, the next by its Zotero item key.
  put_entry("kept-by-doi", "10.1000/DUP", "");
  put_entry("kept-by-link", "", "LINKED01");
  put_state(zotero_sync_state_text(40));

  // 100 + 100 + 3 items: two already in the library, one that cannot become
  // an entry (nothing to make a key from), the rest new.
  FakeZotero fake([](const std::string& target) -> FakeZotero::Reply {
    json page = json::array();
    std::vector<std::pair<std::string, std::string>> headers;
    // A full page of 100 items leads to a request for the next, with start raised by 100; the page
    // of three ends the pull.
    if (target == kQuery + "&since=40") {
      for (std::size_t i = 0; i < 100; ++i) page.push_back(paper(i));
      headers.emplace_back("Last-Modified-Version", "57");
    } else if (target == kQuery + "&since=40&start=100") {
      // Stops at 199 so that the duplicate below makes the page exactly 100 items long. A shorter
      // page would end the pull before the third request.
      for (std::size_t i = 100; i < 199; ++i) page.push_back(paper(i));
      page.push_back(item("DUPDOI01", 5, {{"title", "Same paper"}, {"DOI", "10.1000/dup"}}));
      headers.emplace_back("Last-Modified-Version", "58");  // only the first page's counts
    } else if (target == kQuery + "&since=40&start=200") {
      page.push_back(item("LINKED01", 9, {{"title", "Edited in Zotero"}}));
      page.push_back(item("EMPTY001", 9, {{"title", ""}}));
      page.push_back(paper(199));
    } else {
      // A request with any other target gets an error, so a wrong parameter fails the tick instead
      // of returning an empty page.
      return {.status = 404, .body = "", .headers = {}};
    }
    return {.status = 200, .body = page.dump(), .headers = headers};
  });
  // The extra slash must not be doubled: the targets expected below still begin with a single one.
  env_.set("ZOTERO_BASE_URL", fake.base() + "/");

  ScopedLogCapture logs;
  auto counts = tick();
  ASSERT_TRUE(counts) << counts.error();
  // 100 + 99 + 1 papers are new, DUPDOI01 and LINKED01 exist already, and EMPTY001 is skipped: 203
  // items in all.
  EXPECT_EQ(*counts, (ZoteroTickCounts{.imported = 200, .existing = 2, .skipped = 1, .version = 57}));
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{kQuery + "&since=40", kQuery + "&since=40&start=100",
                                                      kQuery + "&since=40&start=200"}));
  EXPECT_EQ(fake.api_keys(), std::vector<std::string>(3, ""));  // ZOTERO_API_KEY unset: empty
  // Storing the first page's 57 and not the later 58 means that a change made while the pages were
  // being fetched is pulled again next time, not missed.
  EXPECT_EQ(common::read_file(state_file()).value_or(""), "{\n  \"last_pull_version\": 57\n}");
  // The 200 imported entries and the two put there at the start.
  EXPECT_EQ(entry_keys().size(), 202u);
  const auto linked = cite::read_entry(library(), "lee-2021-stu-num-199");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->zotero.item_key, "P199");
  // An item that is already linked does not overwrite its entry, although Zotero sent a new title
  // for it.
  EXPECT_EQ(cite::read_entry(library(), "kept-by-link")->metadata.title, "Earlier kept-by-link");

  auto lines = logs->matching(log::Level::Info, "zotero incremental sync");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line(),
            "INFO velmora_daemon::sync: zotero incremental sync imported=200 existing=2 skipped=1 version=57");
  // No temporary file is left beside the state file.
  std::size_t others = 0;
  // Adds 1 for each name that starts with the state file's name and a dot; the state file itself
  // lacks that last dot.
  for (const auto& e : fs::directory_iterator(library()))
    others += e.path().filename().string().starts_with("zotero_sync_state.json.");
  EXPECT_EQ(others, 0u);
}

// A tick reads the library once, yet counts and writes as importing each
// item alone does, the items already linked to an entry left out.
TEST_F(ZoteroLoopTest, ATickImportsAsItemsImportedOneAtATimeDo) {
  const fs::path reference = dir_ / "reference";
  // Points at the items of the current case. The responder reads it while a tick runs, so it must
  // be set before tick() is called; until the first case it is null.
  const nlohmann::json* items = nullptr;
  FakeZotero fake([&](const std::string&) -> FakeZotero::Reply {
    return {.status = 200, .body = items->dump(), .headers = {{"Last-Modified-Version", "5"}}};
  });
  env_.set("ZOTERO_BASE_URL", fake.base());
  for (const auto& c : test_support::zotero_pull_cases()) {
    SCOPED_TRACE(c.name);
    // Both libraries start each case empty and get the same seed, so a difference at the end can
    // come only from the two ways of importing.
    fs::remove_all(library());
    fs::remove_all(reference);
    test_support::seed_library(library(), c);
    test_support::seed_library(reference, c);
    // The items the entries that read link to, each item then alone.
    std::set<std::string> linked;
    // Entries that cannot be read are left out, so an item linked only from such an entry goes
    // through the import like a new one.
    for (const auto& key : cite::list_entry_keys(reference).value_or(std::vector<std::string>{}))
      if (auto e = cite::read_entry(reference, key); e && !e->zotero.item_key.empty()) linked.insert(e->zotero.item_key);
    ZoteroTickCounts want{.version = 5};
    // Works out the expected counts by importing into the reference library one item after
    // another, in the order of the pull.
    for (const auto& item : test_support::parsed_items(c.items)) {
      if (linked.contains(item.key)) {
        ++want.existing;
        continue;
      }
      auto r = test_support::import_alone(reference, item);
      // An imported item's key joins the linked set, so a second item with the same key later in
      // the pull counts as existing and is not imported again.
      if (!r) ++want.skipped;
      else if (*r == cite::ImportOutcome::Imported) ++want.imported, linked.insert(item.key);
      else ++want.existing;
    }
    common::drop_all_kept_state();
    items = &c.items;
    auto got = tick();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    // Only the ticked library has a state file; it has to go before the two directories are
    // compared.
    fs::remove(state_file());
    EXPECT_EQ(test_support::library_contents(library()), test_support::library_contents(reference));
  }
}

TEST_F(ZoteroLoopTest, VersionComesFromTheReplyElseStaysWhereItWas) {
  // Atomic because the responder runs on the server's side while the test's thread waits in
  // tick().
  std::atomic<int> call{0};
  FakeZotero fake([&](const std::string&) -> FakeZotero::Reply {
    if (call++ == 0) return {.status = 200, .body = "[]", .headers = {{"Last-Modified-Version", "12"}}};
    return {.status = 200, .body = "[]", .headers = {}};
  });
  env_.set("ZOTERO_BASE_URL", fake.base()).set("ZOTERO_USER_ID", "77").set("ZOTERO_API_KEY", "zk");

  // A state file that does not decode counts as no version at all.
  put_state(R"({"last_pull_version": -1})");
  // The stored -1 is no valid version, so this pull sends no since and fetches everything; the
  // reply's 12 is then stored.
  ASSERT_TRUE(tick());
  EXPECT_EQ(common::read_file(state_file()).value_or(""), zotero_sync_state_text(12));
  // This reply carries no version, so the 12 that was sent as since is written back and not
  // replaced by 0.
  ASSERT_TRUE(tick());
  EXPECT_EQ(common::read_file(state_file()).value_or(""), zotero_sync_state_text(12));
  const std::string query = "/users/77/items?format=json&include=data%2Cbibtex&limit=100";
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{query, query + "&since=12"}));
  EXPECT_EQ(fake.api_keys(), (std::vector<std::string>{"zk", "zk"}));
}

TEST_F(ZoteroLoopTest, FailedTicksWarnAndLeaveTheStateAlone) {
  FakeZotero fake([](const std::string& target) -> FakeZotero::Reply {
    if (target.find("/users/401/") == 0) return {.status = 401, .body = "", .headers = {}};
    // For this user the first page succeeds and the second fails, so the error comes when 100
    // items have already been fetched.
    if (target.find("/users/500/") == 0 && target.find("start=100") != std::string::npos)
      return {.status = 500, .body = "", .headers = {}};
    json page = json::array();
    for (std::size_t i = 0; i < 100; ++i) page.push_back(paper(i));
    return {.status = 200, .body = page.dump(), .headers = {{"Last-Modified-Version", "90"}}};
  });
  // A plain file cannot have children, so the library directory of the last row cannot be created
  // beneath it.
  std::ofstream(dir_ / "plain-file") << "x";

  struct Row {
    const char* name;
    Opt base, user;
    fs::path library;
    std::string error_starts;
  };
  const Row rows[] = {
      {"rejected key", fake.base(), "401", library(), "Zotero rejected the request (401 Unauthorised)"},
      {"second page fails", fake.base(), "500", library(), "Zotero response malformed: unexpected status 500"},
      {"plain http elsewhere", "http://192.0.2.1", "1", library(), "HTTP error during zotero pull: "},
      {"no credentials", std::nullopt, std::nullopt, library(), "Zotero credentials missing. Checked env vars "},
      {"library cannot be made", fake.base(), "1", dir_ / "plain-file" / "library", "library I/O error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written again for each row, so the version 3 checked at the end was there just before this
    // tick.
    put_state(zotero_sync_state_text(3));
    env_.put("ZOTERO_BASE_URL", row.base).put("ZOTERO_USER_ID", row.user).set("ZOTERO_API_KEY", "secret-zk");
    ScopedLogCapture logs;
    auto r = zotero_sync_tick(row.library, secrets());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.error_starts)) << r.error();
    auto warned = logs->matching(log::Level::Warn, "zotero sync tick failed; will retry");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "velmora_daemon::sync");
    // The caller and the log get the same text, so the search for the API key in the log lines
    // covers the returned error too.
    EXPECT_EQ(warned[0].field("error"), r.error());
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find("secret-zk"), std::string::npos) << line;
    EXPECT_EQ(common::read_file(state_file()).value_or(""), zotero_sync_state_text(3));
    // Empty even when only the second page fails: the import waits for the whole pull, so a broken
    // one leaves no partial set of entries.
    EXPECT_TRUE(entry_keys().empty());
  }
}

TEST_F(ZoteroLoopTest, StateFileThatCannotBeWrittenFailsTheTickAfterTheImports) {
  FakeZotero fake([](const std::string&) -> FakeZotero::Reply {
    return {.status = 200, .body = json::array({paper(1)}).dump(), .headers = {{"Last-Modified-Version", "5"}}};
  });
  env_.set("ZOTERO_BASE_URL", fake.base());
  fs::create_directories(state_file());  // a directory where the file goes
  ScopedLogCapture logs;
  auto r = tick();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("zotero_sync_state.json"), std::string::npos) << r.error();
  EXPECT_EQ(logs->matching(log::Level::Warn, "zotero sync tick failed; will retry").size(), 1u);
  // The entry stays although the tick failed. The version is stored last, so the next tick pulls
  // the same item again and finds it linked; storing it first could lose items.
  EXPECT_EQ(entry_keys(), std::vector<std::string>{"lee-2021-stu-num-1"});
}

TEST_F(ZoteroLoopTest, StartNeedsAPositiveIntervalAndThenTheBaseDirectory) {
  env_.set("VELMORA_ROOT", (dir_ / "root").string()).unset("VELMORA_LIBRARY");
  // None of these is a positive number: " 60" is not trimmed and "+" has no digits. Each turns the
  // loop off.
  for (const Opt& value : {Opt(), Opt(""), Opt("0"), Opt("-5"), Opt(" 60"), Opt("abc"), Opt("+")}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    env_.put("VELMORA_ZOTERO_POLL_SECS", value);
    ScopedLogCapture logs;
    auto s = zotero_loop_start();
    // Two levels of result: the outer one would hold an error, the inner one is empty when no loop
    // is wanted. A bad interval is not an error.
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->has_value());
    EXPECT_TRUE(logs->events().empty());
  }

  env_.set("VELMORA_ZOTERO_POLL_SECS", "+60");
  ScopedLogCapture logs;
  auto s = zotero_loop_start();
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->interval, std::chrono::seconds(60));
  // VELMORA_LIBRARY is unset, so the library falls under the base directory, beside secrets.toml.
  EXPECT_EQ((*s)->library_dir, dir_ / "root" / "library");
  EXPECT_EQ((*s)->secrets_path, dir_ / "root" / "secrets.toml");
  auto lines = logs->matching(log::Level::Info, "starting background Zotero sync loop");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "velmora_daemon");
  EXPECT_EQ(lines[0].field("secs"), "60");

  // The interval is still "+60", so the start gets past that check and fails on the base
  // directory. With no interval set, the missing directory would not matter.
  env_.unset("VELMORA_ROOT").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  auto failed = zotero_loop_start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "cannot determine the velmora base directory; set VELMORA_ROOT to an explicit path");
}

TEST_F(ZoteroLoopTest, LoopTicksAtOnceAndStops) {
  FakeZotero fake([](const std::string&) -> FakeZotero::Reply {
    return {.status = 200, .body = "[]", .headers = {{"Last-Modified-Version", "3"}}};
  });
  env_.set("ZOTERO_BASE_URL", fake.base());
  ScopedLogCapture logs;
  {
    // An hour-long period: only the immediate first tick can come.
    std::jthread loop([this](std::stop_token stop) {
      zotero_sync_loop(stop, {.interval = std::chrono::hours(1), .library_dir = library(), .secrets_path = secrets()});
    });
    // Waits for the log line before leaving the block, so the stop cannot come before the first
    // tick has done its work.
    EXPECT_TRUE(logs->wait_for("zotero incremental sync", 1));
  }  // the stop ends the hour-long wait
  EXPECT_EQ(fake.targets().size(), 1u);
  EXPECT_EQ(common::read_file(state_file()).value_or(""), zotero_sync_state_text(3));

  // A failing tick does not end the loop.
  ScopedLogCapture failing;
  // Changed only after the first loop has been joined, since its thread reads the environment
  // during a tick.
  env_.set("ZOTERO_BASE_URL", test_support::closed_loopback_base());
  {
    std::jthread loop([this](std::stop_token stop) {
      zotero_sync_loop(stop,
                       {.interval = std::chrono::milliseconds(5), .library_dir = library(), .secrets_path = secrets()});
    });
    // The second warning can only come from a second tick, so it shows that the loop outlives a
    // refused connection.
    EXPECT_TRUE(failing->wait_for("zotero sync tick failed; will retry", 2));
  }
}

}  // namespace
}  // namespace velmora::daemon::background
