// The Zotero sync against a fake Zotero Web API on 127.0.0.1: pull, push
// (create and update), 412 counted, 429 and malformed replies ending the
// call, and the library lock.
#include "velmora_cite/zotero_sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/zotero_pulls.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/library_listing.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::cite {
namespace {

using nlohmann::json;

// Changes environment variables for one test and puts the old values back on destruction. The
// environment belongs to the whole process, so without this a test that unsets HOME would affect
// the tests after it.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~Env() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const char* name) {
    // Only the value before the first change is kept, so setting and later unsetting a name still
    // restores the original.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name);
    // Copied into a string because a later setenv may invalidate the pointer from getenv. nullopt
    // records that the variable was absent and must be removed again.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The number has to match ZOTERO_USER_ID as set in the SyncTest constructor, or the scripted
// routes are never hit.
const std::string kItems = "/users/4242/items";

std::string describe(const ZoteroSyncError& e) {
  if (const auto* cite = std::get_if<CiteError>(&e)) return cite->message();
  if (const auto* no_root = std::get_if<NoBaseDirectory>(&e)) return "no base directory: " + no_root->message;
  return "cancelled";
}

// One item as the API lists it. nlohmann::json turns a braced list of string-keyed pairs into an
// object, so the extra braces around the creator make an array of one object.
json item(const std::string& key, std::uint64_t version, const std::string& title, const std::string& doi) {
  return {{"key", key},
          {"version", version},
          {"data",
           {{"itemType", "journalArticle"},
            {"title", title},
            {"creators", {{{"creatorType", "author"}, {"firstName", "Ann"}, {"lastName", "Lee"}}}},
            {"date", "2019"},
            {"DOI", doi}}}};
}

class SyncTest : public ::testing::Test {
 protected:
  // Supplies a base directory and both credentials, so that a sync gets as far as its requests;
  // tests of the missing cases unset them again.
  SyncTest() {
    env_.set("VELMORA_ROOT", dir_.path().string());
    env_.set("ZOTERO_API_KEY", "test-key");
    env_.set("ZOTERO_USER_ID", "4242");
  }

  std::expected<ZoteroSyncReport, ZoteroSyncError> sync(ZoteroSyncDirection direction) {
    return sync_zotero(root_, direction, zotero_.base());
  }
  // For calls expected to succeed. On an error it records the failure with its text and returns a
  // zeroed report, so the caller's comparison still runs.
  ZoteroSyncReport synced(ZoteroSyncDirection direction) {
    auto r = sync(direction);
    EXPECT_TRUE(r) << (r ? "" : describe(r.error()));
    return r ? *r : ZoteroSyncReport{};
  }
  static ZoteroSyncReport report(std::uint64_t conflicts, std::uint64_t pulled, std::uint64_t pushed,
                                 std::uint64_t version) {
    // Filled by position, so the order must follow the members of ZoteroSyncReport: report(1, 1,
    // 0, 42) means one conflict, one pulled, none pushed, library version 42.
    return {conflicts, pulled, pushed, version};
  }
  // Writes an entry directly, without the import. With sync enabled, an empty item_key makes a
  // push create the item, and a set one makes it update that item. An ASSERT failing here leaves
  // only this helper; the calling test goes on.
  void put(const std::string& key, const std::string& doi, bool sync_enabled, std::string item_key = "",
           std::optional<std::uint64_t> version = std::nullopt) {
    ASSERT_TRUE(open_library(root_));
    Entry e;
    e.key = key;
    e.metadata.title = "Title of " + key;
    e.metadata.authors = {"Lee, Ann"};
    if (!doi.empty()) e.metadata.doi = doi;
    e.zotero = ZoteroLink{sync_enabled, std::move(item_key), std::nullopt, version};
    ASSERT_TRUE(write_entry(root_, e));
  }
  Entry entry(const std::string& key) {
    auto e = read_entry(root_, key);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : Entry{};
  }
  // The raw file content, for checking that a file was not rewritten at all; read_entry would hide
  // a rewrite with equal values.
  std::string file_of(const std::string& key) {
    std::ifstream in(root_ / "entries" / (key + ".toml"));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Each request as "METHOD target".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : zotero_.log()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Members are destroyed in reverse order: the server goes first, then the directory, and the
  // environment is restored last.
  Env env_;
  test_support::TempDir dir_{"zsync"};
  std::filesystem::path root_ = dir_ / "library";
  // Replies are scripted per "METHOD path" and taken in order; an unscripted
  // request gets a 500.
  test_support::ScriptedHttpServer zotero_{test_support::HttpReply{500}};
};

TEST_F(SyncTest, PullImportsNewItemsAndCountsLibraryDuplicatesAsConflicts) {
  // Differs from the second pulled item's DOI in letter case only. That sync is off here does not
  // matter: the duplicate check covers the entry all the same.
  put("held", "10.7/EXIST", false);
  zotero_.script("GET " + kItems, {200,
                                   json::array({item("AAAA1111", 7, "Fresh Paper", "10.7/fresh"),
                                                item("BBBB2222", 8, "Same Paper", "10.7/exist")})
                                       .dump(),
                                   {{"Last-Modified-Version", "42"}}});
  EXPECT_EQ(synced(ZoteroSyncDirection::Pull), report(1, 1, 0, 42));
  // The log keeps the query string, while the script above matched on the path alone.
  EXPECT_EQ(requests(),
            std::vector<std::string>{"GET " + kItems + "?format=json&include=data%2Cbibtex&limit=100"});

  auto keys = list_entry_keys(root_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  // Picks whichever key is not "held", so the test depends neither on the listing order nor on how
  // the new key is formed.
  const std::string fresh = (*keys)[0] == "held" ? (*keys)[1] : (*keys)[0];
  Entry e = entry(fresh);
  EXPECT_EQ(e.metadata.title, "Fresh Paper");
  // The link stores the item's own version 7, not the library version 42 from the header, which
  // goes into the report only.
  EXPECT_EQ(e.zotero, (ZoteroLink{true, "AAAA1111", std::nullopt, 7}));

  // No version header: version 0.
  zotero_.script("GET " + kItems, {200, "[]", {}});
  EXPECT_EQ(synced(ZoteroSyncDirection::Pull), report(0, 0, 0, 0));
}

// A pull reads the library once, yet imports as items imported one at a
// time do: the same entries under the same keys in the same order, the same
// skips and counts, the same first error; with the library's summaries kept
// from an earlier call or not.
TEST_F(SyncTest, APullImportsAsItemsImportedOneAtATimeDo) {
  // The expected result is built here by importing the same items singly; both libraries start
  // from the same seed and are compared at the end of each round.
  const std::filesystem::path reference = dir_ / "reference";
  for (const auto& c : test_support::zotero_pull_cases()) {
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(c.name + (kept ? ", summaries kept" : ""));
      std::filesystem::remove_all(root_);
      std::filesystem::remove_all(reference);
      test_support::seed_library(root_, c);
      test_support::seed_library(reference, c);
      ZoteroSyncReport want;
      std::optional<std::string> want_error;
      for (const auto& item : test_support::parsed_items(c.items)) {
        auto r = test_support::import_alone(reference, item);
        if (!r) {
          want_error = r.error().message();
          // Error texts may contain the library path, which differs between the two libraries, so
          // it is rewritten to the synced one. Searching from the start each time ends because the
          // new path does not contain the old one.
          for (auto at = want_error->find(reference.string()); at != std::string::npos;
               at = want_error->find(reference.string()))
            want_error->replace(at, reference.string().size(), root_.string());
          // Items before the failing one stay imported, and the pull has to leave the same ones
          // behind.
          break;
        }
        ++(*r == ImportOutcome::Skipped ? want.conflicts : want.pulled);
      }

      // State kept in this process by an earlier round would otherwise reach this one and blur the
      // difference between the two modes.
      common::drop_all_kept_state();
      // Optional so that the clock is shifted in the "kept" round only. It is declared outside the
      // if so that the shift lasts through the sync and the comparison, not just the listing that
      // fills the summaries.
      std::optional<common::ScopedFileClockShift> settled;
      if (kept) {
        settled.emplace(std::chrono::seconds(2));
        (void)list_library(root_, std::nullopt);
      }
      zotero_.script("GET " + kItems, {200, c.items.dump(), {{"Last-Modified-Version", "9"}}});
      auto got = sync(ZoteroSyncDirection::Pull);
      if (want_error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(describe(got.error()), *want_error);
      } else {
        ASSERT_TRUE(got) << describe(got.error());
        // The version comes from the reply header, which importing items singly never sees, so it
        // is added by hand.
        want.version = 9;
        EXPECT_EQ(*got, want);
      }
      // Also compared after an expected error, so that entries written before the failing item are
      // covered.
      EXPECT_EQ(test_support::library_contents(root_), test_support::library_contents(reference));
    }
  }
}

TEST_F(SyncTest, PushCreatesUpdatesAndCountsRefusedUpdates) {
  // The letter prefixes fix the order in which the entries are pushed, which the log checks below
  // rely on. a-off has sync disabled and sends nothing, b-new has no item key and is created by
  // POST, and the other three are updated by PATCH.
  put("a-off", "", false, "OFFK0001", 1);
  put("b-new", "10.1/b", true);
  put("c-old", "10.1/c", true, "CKEY0001", 3);
  put("d-unversioned", "10.1/d", true, "DKEY0001");
  put("e-after", "10.1/e", true, "EKEY0001", 11);
  // "0" is the position of the item in the posted array. Each create sends an array of one, so
  // that is the slot the new key and version are read from.
  zotero_.script("POST " + kItems, {200, R"({"successful":{"0":{"key":"NEWB0001","version":5}},"failed":{}})", {}});
  zotero_.script("PATCH " + kItems + "/CKEY0001", {204, "", {{"Last-Modified-Version", "9"}}});
  zotero_.script("PATCH " + kItems + "/DKEY0001", {412, "", {{"Last-Modified-Version", "20"}}});
  zotero_.script("PATCH " + kItems + "/EKEY0001", {204, "", {}});
  const std::string d_before = file_of("d-unversioned");

  // Pushed are b, c and e. The 412 for d counts as a conflict and does not stop the push from
  // reaching e. Version stays 0 because no pull took place.
  EXPECT_EQ(synced(ZoteroSyncDirection::Push), report(1, 0, 3, 0));
  const auto log = zotero_.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(json::parse(log[0].body).size(), 1u);
  EXPECT_EQ(json::parse(log[0].body)[0]["title"], "Title of b-new");
  EXPECT_EQ(log[1].target, kItems + "/CKEY0001");
  EXPECT_EQ(log[1].header("If-Unmodified-Since-Version").value_or(""), "3");
  EXPECT_TRUE(json::parse(log[1].body).is_object());
  EXPECT_EQ(log[2].target, kItems + "/DKEY0001");
  // d has no stored version, so there is no number to send; value_or makes an absent header read
  // as empty.
  EXPECT_EQ(log[2].header("If-Unmodified-Since-Version").value_or(""), "");
  EXPECT_EQ(log[3].target, kItems + "/EKEY0001");

  Entry b = entry("b-new");
  EXPECT_EQ(b.zotero.item_key, "NEWB0001");
  EXPECT_EQ(b.zotero.last_pushed_version, 5u);
  EXPECT_TRUE(b.zotero.last_pushed_at.has_value());
  EXPECT_EQ(entry("c-old").zotero.last_pushed_version, 9u);
  EXPECT_EQ(entry("e-after").zotero.last_pushed_version, 0u);  // no version header
  // A refused update writes nothing back, so the file must match to the byte.
  EXPECT_EQ(file_of("d-unversioned"), d_before);
  EXPECT_EQ(entry("a-off").zotero.last_pushed_version, 1u);

  // The created item is updated next time, from the version it got.
  zotero_.clear_log();
  zotero_.script("PATCH " + kItems + "/NEWB0001", {204, "", {{"Last-Modified-Version", "6"}}});
  zotero_.script("PATCH " + kItems + "/CKEY0001", {204, "", {}});
  zotero_.script("PATCH " + kItems + "/DKEY0001", {204, "", {}});
  zotero_.script("PATCH " + kItems + "/EKEY0001", {204, "", {}});
  // Nothing changed locally since the first push, yet all four enabled entries are sent again: a
  // push does not look for changes. d counts as pushed now that its update is accepted.
  EXPECT_EQ(synced(ZoteroSyncDirection::Push), report(0, 0, 4, 0));
  EXPECT_EQ(zotero_.log()[0].target, kItems + "/NEWB0001");
  EXPECT_EQ(zotero_.log()[0].header("If-Unmodified-Since-Version").value_or(""), "5");
}

TEST_F(SyncTest, BothPullsThenPushesThePulledItemsAsUpdates) {
  zotero_.script("GET " + kItems, {200, json::array({item("PULL0001", 17, "Round Trip", "10.8/rt")}).dump(),
                                   {{"Last-Modified-Version", "30"}}});
  zotero_.script("PATCH " + kItems + "/PULL0001", {204, "", {{"Last-Modified-Version", "31"}}});
  // The version is the 30 of the pull; the 31 from the update goes to the entry, not the report.
  EXPECT_EQ(synced(ZoteroSyncDirection::Both), report(0, 1, 1, 30));
  const auto log = zotero_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[1].method, "PATCH");
  // This is the version the import stored from the item, so a freshly pulled entry can be updated
  // without another read.
  EXPECT_EQ(log[1].header("If-Unmodified-Since-Version").value_or(""), "17");
}

TEST_F(SyncTest, FailuresEndTheCallAndKeepWhatWasWritten) {
  put("a", "10.1/a", true);
  put("b", "10.1/b", true);
  put("c", "10.1/c", true, "CKEY0001", 2);
  // The cases share one library and depend on their order. The first create fails, so a stays
  // unlinked. In the second case a gets AKEY0001 and the create for b fails. From then on a has a
  // key, so the last two cases fail on its PATCH before b or c is reached.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, test_support::HttpReply>> script;
    std::string error;
    std::size_t requests;
    bool a_pushed;
  } cases[] = {
      {"429 on the first create",
       {{"POST " + kItems, {429, "", {{"Retry-After", "30"}}}}},
       "Zotero rate-limited the request (retry after 30s)",
       1,
       false},
      {"empty successful map after one create",
       {{"POST " + kItems, {200, R"({"successful":{"0":{"key":"AKEY0001","version":4}}})", {}}},
        {"POST " + kItems, {200, R"({"successful":{}})", {}}}},
       "Zotero response malformed: create response had no `successful.0` slot",
       2,
       true},
      {"401",
       {{"PATCH " + kItems + "/AKEY0001", {401, "", {}}}},
       "Zotero rejected the request (401 Unauthorised)",
       1,
       true},
      {"429 on an update",
       {{"PATCH " + kItems + "/AKEY0001", {429, "", {}}}},
       "Zotero rate-limited the request (retry after 60s)",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zotero_.clear_log();
    for (const auto& [route, reply] : c.script) zotero_.script(route, reply);
    auto r = sync(ZoteroSyncDirection::Push);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), c.error);
    // Counts the requests up to the failing one. It equals the number of scripted replies, so none
    // is left over for the next case.
    EXPECT_EQ(zotero_.log().size(), c.requests);
    // Shows that a link written before the failure is kept: once the second case has run, a has
    // its key for good.
    EXPECT_EQ(entry("a").zotero.item_key.empty(), !c.a_pushed);
    // The lock taken here is a temporary and is released at the end of the statement, before the
    // next sync.
    EXPECT_TRUE(open_library_locked(root_)) << "the lock went with the call";
  }
  // A 429 on the pull ends it too.
  zotero_.clear_log();
  // Also covers a signed number in Retry-After: "+5" is read as 5 seconds.
  zotero_.script("GET " + kItems, {429, "", {{"Retry-After", "+5"}}});
  auto r = sync(ZoteroSyncDirection::Both);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "Zotero rate-limited the request (retry after 5s)");
  // One request means the push half of Both never began.
  EXPECT_EQ(zotero_.log().size(), 1u);
}

TEST_F(SyncTest, LockAndCredentialsAreCheckedBeforeAnyRequest) {
  {
    // Held in its own block so that the lock is gone before the checks that follow. The holder is
    // this very process, which is why the message carries its own PID.
    auto holder = open_library_locked(root_);
    ASSERT_TRUE(holder);
    auto r = sync(ZoteroSyncDirection::Pull);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "library locked by another process (PID " + std::to_string(::getpid()) + ")");
  }
  // Removed so that the check further down can tell whether the failed call created the library
  // again.
  std::filesystem::remove_all(root_);
  env_.unset("ZOTERO_API_KEY");
  auto r = sync(ZoteroSyncDirection::Push);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<CiteError>(r.error()));
  EXPECT_TRUE(describe(r.error()).starts_with("Zotero credentials missing. Checked env vars ZOTERO_API_KEY and "
                                              "ZOTERO_USER_ID, and secrets file "))
      << describe(r.error());
  EXPECT_FALSE(std::filesystem::exists(root_)) << "credentials fail before the library is opened";

  // Clears every variable a base directory could come from. The API key is still unset as well, so
  // this also shows that the missing directory is reported ahead of the missing credentials.
  env_.unset("VELMORA_ROOT");
  env_.unset("LOCALAPPDATA");
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  r = sync(ZoteroSyncDirection::Pull);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<NoBaseDirectory>(r.error())) << describe(r.error());
  // Covers all three calls of this test, as the log is never cleared in between.
  EXPECT_TRUE(zotero_.log().empty());
}

}  // namespace
}  // namespace velmora::cite
