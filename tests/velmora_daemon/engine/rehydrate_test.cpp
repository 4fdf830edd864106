// Rehydration: which files under workspaces/ become workspaces and what is
// said about the others, the re-index into the unified index, the persist
// and the warm-up of the ML worker.
#include "velmora_daemon/engine/rehydrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "engine_fixture.hpp"

namespace velmora::daemon::engine::testing {
namespace {

// Reads through a read-only connection of its own, so it sees what is committed to the file and
// not an engine's pending state. A query that cannot be prepared or gives no row returns -1, so a
// missing table cannot pass for a count of 0.
long long count_rows(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  // sqlite3_finalize accepts the null left by a failed prepare. It has to come before the close,
  // since sqlite3_close refuses a connection that still has a statement.
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return n;
}

class RehydrateTest : public EngineTest {
 protected:
  // The project column is matched against to_string(), the upper case form of the id, so a
  // workspace whose file name is in lower case is counted under the same key.
  long long workspace_units(hc::WorkspaceId ws) const {
    return count_rows(root_ / "rag" / "registry.sqlite",
                      "SELECT COUNT(*) FROM units WHERE corpus = 'workspace' AND project = '" + ws.to_string() + "'");
  }
  // Gathers the file field of the events with exactly this message, in log order, and checks
  // level, target and rendering on the way. A missing field becomes "<absent>", so it shows up in
  // the caller's comparison instead of being dropped.
  std::vector<std::string> warned_files(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& e : logs_->events()) {
      if (e.message != message) continue;
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, "velmora_daemon::engine");
      EXPECT_EQ(e.fields.at(0).render, log::Render::Debug);
      out.push_back(e.field("file").value_or("<absent>"));
    }
    return out;
  }
  // Paths are logged as debug values; the field keeps the raw text.
  static std::string logged_path(const fs::path& p) { return p.string(); }
};

TEST_F(RehydrateTest, NoWorkspaceDirectoryDoesNothing) {
  // With a startable worker on PATH, the zero spawns checked below come from the early return and
  // not from a missing uv.
  FakeUvOnPath uv;
  Engine engine = open();
  // Removed after open() so that the directory is gone when the rehydration looks for it. A
  // missing directory is a success with count 0 that ends before the persist and the warm-up.
  fs::remove_all(workspaces());
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, 0u);
  EXPECT_FALSE(fs::exists(root_ / "rag" / "unified.tvim"));
  EXPECT_FALSE(fs::exists(root_ / "rag" / "manifest.toml"));
  EXPECT_EQ(worker_spawns(), 0);
}

// Unlike a missing directory, an empty one goes the whole way: index and manifest are written and
// the worker is started, though there is no workspace to index.
TEST_F(RehydrateTest, EmptyDirectoryPersistsAndWarms) {
  FakeUvOnPath uv;
  Engine engine = open();
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 0u);
  EXPECT_TRUE(fs::exists(root_ / "rag" / "unified.tvim"));
  EXPECT_TRUE(fs::exists(root_ / "rag" / "manifest.toml"));
  EXPECT_EQ(worker_spawns(), 1);
  // The model check's one text, then the warm-up.
  ASSERT_EQ(worker_requests().size(), 2u);
  EXPECT_EQ(json::parse(worker_requests()[0]).value("method", ""), "embed_text");
  EXPECT_EQ(json::parse(worker_requests()[0])["params"]["texts"], json::array({rag::kModelCheckText}));
  EXPECT_EQ(json::parse(worker_requests()[1]).value("method", ""), "warm");
  auto warmed = logs_->matching(log::Level::Info, "ml worker warmed");
  ASSERT_EQ(warmed.size(), 1u);
  EXPECT_EQ(warmed[0].field("resp"), "WarmResponse { warmed_ms: 12 }");
}

TEST_F(RehydrateTest, WhatCountsAsAWorkspaceFile) {
  const auto upper = new_workspace_file();
  const auto lower = hc::WorkspaceId::mint();
  std::string lower_name = lower.to_string();
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (void)store_file(lower_name + ".sqlite");
  const std::string other = hc::WorkspaceId::mint().to_string();
  (void)store_file("notes.sqlite");
  // SQLite opens an empty file as an empty database, so these four would open if tried. It is the
  // name alone that keeps them out.
  write_file(".sqlite", "");
  write_file(other + ".SQLITE", "");
  write_file(other + ".db", "");
  write_file(other + ".sqlite-wal", "");
  const auto broken = hc::WorkspaceId::mint();
  // The name is valid, so this file passes the name check and fails at the open: 4096 bytes of 'x'
  // carry no SQLite header.
  write_file(broken.to_string() + ".sqlite", std::string(4096, 'x'));

  Engine engine = open(fake_embedder());
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
  EXPECT_TRUE(engine.has_workspace(upper));
  EXPECT_TRUE(engine.has_workspace(lower));
  EXPECT_TRUE(engine.ensure_workspace(lower).has_value());
  // Taken after ensure_workspace(lower), so the sizes also show that asking for a registered
  // workspace adds no second entry to either map.
  EXPECT_EQ(engine.state->workspace_stores.read()->size(), 2u);
  EXPECT_EQ(engine.state->kind_registries.read()->size(), 2u);

  EXPECT_EQ(warned_files("ignoring non-workspace sqlite file"),
            std::vector<std::string>{logged_path(workspaces() / "notes.sqlite")});
  const auto unopened = logs_->matching(log::Level::Warn, "failed to open workspace sqlite; skipping");
  ASSERT_EQ(unopened.size(), 1u);
  EXPECT_EQ(unopened[0].field("file"), logged_path(workspaces() / (broken.to_string() + ".sqlite")));
  const auto error = unopened[0].field("error").value_or("<absent>");
  EXPECT_NE(error.find("storage error"), std::string::npos) << error;
  // Nothing else is worth a warning.
  EXPECT_EQ(logs_->at_least(log::Level::Warn).size(), 2u);

  // The list holds the file that named a workspace but gave none. notes.sqlite is warned about yet
  // left out, because its name holds no id.
  ASSERT_EQ(r->unregistered.size(), 1u);
  EXPECT_EQ(r->unregistered[0].file, workspaces() / (broken.to_string() + ".sqlite"));
}

// Two names that differ only in case parse to one id. The test needs a file system that tells case
// apart; otherwise both names would be the same file and there would be no duplicate to skip.
TEST_F(RehydrateTest, SecondFileForOneIdIsSkipped) {
  const auto id = hc::WorkspaceId::mint();
  std::string lower_name = id.to_string();
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  append(store_file(id.to_string() + ".sqlite"), id, "velmora.claim.assertion", {{"text", "upper case file"}});
  append(store_file(lower_name + ".sqlite"), id, "velmora.claim.assertion", {{"text", "lower case file"}});

  Engine engine = open(fake_embedder());
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1u);
  const auto dup = logs_->matching(log::Level::Warn, "duplicate workspace sqlite file; skipping");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].field("workspace"), id.to_string());
  ASSERT_EQ(r->unregistered.size(), 1u);
  EXPECT_EQ(dup[0].field("file"), logged_path(r->unregistered[0].file));

  // The store that stayed is the one listed first, not the later one.
  const std::string kept = dup[0].field("registered").value_or("<absent>");
  auto store = engine.state->workspace_stores.read()->at(id);
  auto nodes = store->nodes_by_kind(id, *hc::SchemaKind::make("velmora.claim.assertion"));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  // Listing order is up to the file system, so the test cannot know beforehand which file wins. It
  // takes the winner from the warning and then expects that file's text in the store.
  const bool kept_upper = kept == logged_path(workspaces() / (id.to_string() + ".sqlite"));
  EXPECT_EQ((*nodes)[0].attrs["text"], kept_upper ? "upper case file" : "lower case file");
  // Both files hold one claim for this id, so a count of 2 would mean that the skipped file was
  // indexed as well.
  EXPECT_EQ(workspace_units(id), 1);
}

TEST_F(RehydrateTest, ReindexesIndexableNodesWithTheOverride) {
  const auto a = hc::WorkspaceId::mint();
  const auto b = hc::WorkspaceId::mint();
  {
    auto store = store_file(a.to_string() + ".sqlite");
    append(store, a, "velmora.claim.assertion", {{"text", "water boils at 100 C"}});
    append(store, a, "velmora.claim.assertion", {{"text", "   "}});
    append(store, a, "velmora.evidence.pdf_span", {{"text", "a measured span"}});
    append(store, a, "velmora.code.fn", {{"canonical_path", "crate::f"}, {"signature_summary", "fn f()"}});
    append(store, a, "velmora.finding", {{"text", "not indexed"}});
    // A node of another workspace inside a's file is not a's to index.
    append(store, b, "velmora.claim.assertion", {{"text", "stray"}});
  }
  (void)store_file(b.to_string() + ".sqlite");

  // A worker could be started here, so the zero spawns below are owed to the embedder override.
  FakeUvOnPath uv;
  Engine engine = open(fake_embedder());
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
  // Of the five nodes that are a's own, the first claim, the evidence span and the function become
  // units. The claim of three spaces has no text to embed, and the finding's kind is not indexed.
  EXPECT_EQ(workspace_units(a), 3);
  // The stray node names b but lies in a's file, so neither re-index takes it: a stays at 3 and b,
  // whose own file is empty, at 0.
  EXPECT_EQ(workspace_units(b), 0);
  // This counts over the whole table, not one project. With a's three units it shows that they
  // carry the override's model name and dimension.
  EXPECT_EQ(count_rows(root_ / "rag" / "registry.sqlite",
                       "SELECT COUNT(*) FROM units WHERE model = 'fake-embedder' AND model_dim = 384"),
            3);
  // With an override nothing talks to the ML worker.
  EXPECT_EQ(worker_spawns(), 0);
  EXPECT_TRUE(logs_->matching(log::Level::Info, "ml worker warmed").empty());

  // A second start writes the same units again rather than adding to them.
  Engine again = open(fake_embedder());
  // The first engine is still open on the same root, so this start also has to write beside
  // another holder of the index files.
  ASSERT_TRUE(rehydrate_and_warm(*again.state));
  EXPECT_EQ(workspace_units(a), 3);
}

// The engine keeps the index files open, as a second daemon would: the
// re-index's log is copied back and emptied all the same.
TEST_F(RehydrateTest, TheIndexFilesLogsAreEmptyAfterTheReindex) {
  const auto a = hc::WorkspaceId::mint();
  append(store_file(a.to_string() + ".sqlite"), a, "velmora.claim.assertion", {{"text", "water boils at 100 C"}});
  Engine engine = open(fake_embedder());
  ASSERT_TRUE(rehydrate_and_warm(*engine.state));
  EXPECT_EQ(workspace_units(a), 1);
  // SQLite removes the log itself when the last connection closes, so the engine has to stay open
  // up to here for the sizes to say anything about the checkpoint. A checkpoint that copies pages
  // back without truncating would leave the file at its old length.
  for (const char* file : {"registry.sqlite-wal", "lexical.fts5-wal"}) {
    SCOPED_TRACE(file);
    std::error_code ec;
    // The error_code overload does not throw when the file is absent. An absent log counts as an
    // empty one.
    const auto size = fs::file_size(root_ / "rag" / file, ec);
    EXPECT_EQ(ec ? 0 : size, 0u);
  }
  EXPECT_TRUE(logs_->matching(log::Level::Warn, "checkpoint of the index files failed; continuing").empty());
}

// A daemon killed while saving unified.tvim or unified.content leaves its
// temporary; the next start removes it and says so, and keeps the one
// another daemon's save holds while it writes.
TEST_F(RehydrateTest, RemovesTheTemporariesOfKilledSavesAndKeepsOneUnderWay) {
  // Opened before the temporaries are planted, so it is the rehydration that has to find and
  // remove them.
  Engine engine = open(fake_embedder());
  struct Row {
    std::string file;
    std::size_t bytes;
  };
  const Row rows[] = {{"unified.tvim", 1000}, {"unified.content", 45}};
  std::vector<int> held;
  for (const auto& row : rows) {
    // The two names differ only in their middle part, so nothing but the lock tells the killed
    // save from the one under way.
    const fs::path killed = root_ / "rag" / (row.file + ".k3j9x0q2m1ab.tmp");
    const fs::path under_way = root_ / "rag" / (row.file + ".a0b1c2d3e4f5.tmp");
    std::ofstream(killed, std::ios::binary) << std::string(row.bytes, 'x');
    std::ofstream(under_way, std::ios::binary) << "partly written";
    // A flock belongs to the open file description, not to the process. A second open of the same
    // file conflicts with it even here, so one process can play both daemons.
    held.push_back(::open(under_way.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  auto r = rehydrate_and_warm(*engine.state);
  // Closing drops the locks, so it must wait until the rehydration has returned. It comes before
  // the ASSERT, whose early return would otherwise leak the descriptors.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(r);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path killed = root_ / "rag" / (row.file + ".k3j9x0q2m1ab.tmp");
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(root_ / "rag" / (row.file + ".a0b1c2d3e4f5.tmp")));
    const auto removed =
        logs_->matching(log::Level::Info, "removed the temporary file of an unfinished " + row.file + " save");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].target, "velmora_daemon::engine");
    EXPECT_EQ(removed[0].field("file"), logged_path(killed));
    EXPECT_EQ(removed[0].field("bytes"), std::to_string(row.bytes));
    EXPECT_TRUE(fs::exists(root_ / "rag" / row.file));
  }
}

TEST_F(RehydrateTest, ReindexThroughTheWorkerThenWarm) {
  const auto ws = hc::WorkspaceId::mint();
  append(store_file(ws.to_string() + ".sqlite"), ws, "velmora.claim.assertion", {{"text", "embedded by the worker"}});
  FakeUvOnPath uv;
  Engine engine = open();
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(workspace_units(ws), 1);
  EXPECT_EQ(worker_spawns(), 1);  // the re-index and the warm-up reuse the process the model check started
  const auto reqs = worker_requests();
  // The order matters: the model check comes first, then the one claim's embedding, and the
  // warm-up last.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[0])["params"]["texts"], json::array({rag::kModelCheckText}));
  EXPECT_EQ(json::parse(reqs[1]).value("method", ""), "embed_text");
  EXPECT_EQ(json::parse(reqs[2]).value("method", ""), "warm");
}

// The worker's failure is logged in its own words, once: a reply error, and
// a worker that cannot be started (whose text already ends with the
// system's).
TEST_F(RehydrateTest, FailingWorkerSkipsTheReindexAndTheWarmUpButNotTheWorkspace) {
  const auto ws = hc::WorkspaceId::mint();
  append(store_file(ws.to_string() + ".sqlite"), ws, "velmora.claim.assertion", {{"text", "never embedded"}});
  // This workspace has nothing to embed, so its re-index succeeds without the worker. It is the
  // one that makes the count 1 below.
  const auto empty = new_workspace_file();
  const fs::path no_uv = dir_ / "no-uv";
  fs::create_directories(no_uv);
  struct Row {
    const char* name;
    bool uv;
    std::string error;
  };
  const Row rows[] = {
      {"a reply error", true, "worker returned an error: scripted failure"},
      {"no uv on PATH", false, "failed to spawn ml worker at \"" + worker_dir_.string() + "\": uv: not found on PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A capture for each row, so that finding exactly one warning speaks of this row's start and
    // not of the rows before it.
    test_support::ScopedLogCapture logs{log::Level::Info};
    worker_scenario("error");
    std::optional<FakeUvOnPath> uv;
    std::optional<std::string> path;
    if (row.uv) {
      uv.emplace();
    } else {
      // Copied into a string because a later setenv may invalidate the pointer that getenv
      // returned. The optional stays empty when PATH was not set at all, which the restore turns
      // back into unsetenv.
      if (const char* p = std::getenv("PATH")) path = p;
      ::setenv("PATH", no_uv.c_str(), 1);
    }
    Engine engine = open();
    auto r = rehydrate_and_warm(*engine.state);
    // Restored before the first ASSERT, since a failing one returns at once and would leave the
    // later tests with the changed PATH.
    if (!row.uv) path ? (void)::setenv("PATH", path->c_str(), 1) : (void)::unsetenv("PATH");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 1u);  // only the workspace with nothing to index
    // Registration does not depend on the re-index: the workspace is usable although it is missing
    // from the count.
    EXPECT_TRUE(engine.has_workspace(ws));
    EXPECT_TRUE(engine.has_workspace(empty));
    const auto skipped = logs->matching(log::Level::Warn, "re-index failed; skipping");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("workspace"), ws.to_string());
    EXPECT_EQ(skipped[0].field("error"), row.error);
    const auto warm = logs->matching(log::Level::Warn, "ml worker warm failed");
    ASSERT_EQ(warm.size(), 1u);
    EXPECT_EQ(warm[0].field("error"), row.error);
    EXPECT_EQ(workspace_units(ws), 0);
    // Closed before the next row opens an engine on the same root.
    close_engine(*engine.state);
  }
}

// There is nothing to index here, so the missing uv touches no workspace, and the call still
// succeeds with one warning from the warm-up.
TEST_F(RehydrateTest, MissingUvIsAWarningOnly) {
  Engine engine = open();
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir_.c_str(), 1);  // holds no uv
  auto r = rehydrate_and_warm(*engine.state);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r);
  const auto warm = logs_->matching(log::Level::Warn, "ml worker warm failed");
  ASSERT_EQ(warm.size(), 1u);
  const auto error = warm[0].field("error").value_or("<absent>");
  EXPECT_NE(error.find("failed to spawn ml worker"), std::string::npos) << error;
}

TEST_F(RehydrateTest, UnlistableDirectoryIsAnIoError) {
  Engine engine = open(fake_embedder());
  fs::remove_all(workspaces());
  // A plain file in the directory's place exists but cannot be listed. That is an error, whereas a
  // missing directory is a success with count 0.
  std::ofstream(workspaces()) << "not a directory";
  auto r = rehydrate_and_warm(*engine.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message().rfind("io: ", 0), 0u) << r.error().message();
  // The error returns before the persist, so no manifest describes a start that did not list its
  // workspaces.
  EXPECT_FALSE(fs::exists(root_ / "rag" / "manifest.toml"));
}

// The fields of the one "re-indexed workspace" line of the start just run.
std::string reindexed(const test_support::ScopedLogCapture& logs, std::size_t nth, const char* field) {
  // The capture spans the whole test, so the lines of earlier starts are still in it. With one
  // workspace each start adds one line, and nth is therefore the number of the start, counted from
  // 0.
  const auto lines = logs->matching(log::Level::Info, "re-indexed workspace");
  if (lines.size() <= nth) return "<no line>";
  return lines[nth].field(field).value_or("<absent>");
}

// A start whose worker reports another model, or gives other vectors under
// the same name, embeds every unit again and says so once; with the same
// worker it embeds nothing. The rows keep the handle's fixed model id.
TEST_F(RehydrateTest, AWorkerOfAnotherModelOrOtherVectorsEmbedsEveryUnitAgain) {
  const auto ws = hc::WorkspaceId::mint();
  {
    const auto store = store_file(ws.to_string() + ".sqlite");
    for (int i = 0; i < 30; ++i)
      append(store, ws, "velmora.claim.assertion", {{"text", "a stored claim number " + std::to_string(i)}});
  }
  FakeUvOnPath uv;
  // The last row keeps the name and changes only the vectors, so comparing names alone would miss
  // it. The third row's "was" shows the name that a plain "ok" worker reports.
  struct Row {
    const char* name;
    const char* worker;
    const char* embedded;
    const char* was;  // the INFO line's, none when the model is the same
  } rows[] = {
      {"the first start", "ok", "30", nullptr},
      {"the same worker", "ok", "0", nullptr},
      {"a worker naming another model", "ok model=fake-mpnet", "30", "fake-minilm"},
      {"the same worker again", "ok model=fake-mpnet", "0", nullptr},
      {"other vectors under the same name", "ok model=fake-mpnet shift=7", "30", "fake-mpnet"},
  };
  std::size_t nth = 0, changes = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    worker_scenario(row.worker);
    {
      // The engine is closed and destroyed within each turn, so the next row starts from what was
      // saved on disk and not from memory.
      Engine engine = open();
      ASSERT_TRUE(rehydrate_and_warm(*engine.state));
      close_engine(*engine.state);
    }
    EXPECT_EQ(reindexed(logs_, nth++, "embedded"), row.embedded);
    const auto changed = logs_->matching(
        log::Level::Info, "the embedder's model changed since the vectors were saved; every unit is embedded again");
    if (row.was) ++changes;
    // The log lines add up over the rows, so the expected number does too: 0, 0, 1, 1, 2.
    ASSERT_EQ(changed.size(), changes);
    if (row.was) {
      EXPECT_EQ(changed.back().field("was"), row.was);
      EXPECT_EQ(changed.back().field("vectors"), "30");
    }
    // Still 30 rows after each start: embedding again replaces the units and does not add to them,
    // whatever model the worker reports.
    EXPECT_EQ(count_in(root_ / "rag" / "registry.sqlite",
                       "SELECT COUNT(*) FROM units WHERE model = 'all-MiniLM-L6-v2'"),
              30);
  }
  // One embedding per start for the check: the check's text, then the units.
  const auto reqs = worker_requests();
  std::size_t checks = 0;
  // A request without texts falls back to an empty array, which never equals the check's one-text
  // array, so the warm-up is not counted.
  for (const auto& r : reqs)
    if (json::parse(r)["params"].value("texts", json::array()) == json::array({rag::kModelCheckText})) ++checks;
  EXPECT_EQ(checks, std::size(rows));
}

// The units of a workspace whose store is gone from the root go with it; a
// store that is there but does not open keeps its units.
TEST_F(RehydrateTest, TheUnitsOfAGoneStoreGoAndThoseOfAnUnopenedOneStay) {
  const auto kept = hc::WorkspaceId::mint(), gone = hc::WorkspaceId::mint(), broken = hc::WorkspaceId::mint();
  for (const auto& ws : {kept, gone, broken}) {
    const auto store = store_file(ws.to_string() + ".sqlite");
    for (int i = 0; i < 3; ++i)
      append(store, ws, "velmora.claim.assertion", {{"text", "claim " + std::to_string(i) + " of " + ws.to_string()}});
  }
  FakeUvOnPath uv;
  {
    Engine engine = open();
    ASSERT_TRUE(rehydrate_and_warm(*engine.state));
    close_engine(*engine.state);
  }
  // Shows that the units were there after the first start, so that the 0 below can only come from
  // their removal.
  ASSERT_EQ(workspace_units(gone), 3);
  fs::remove(workspaces() / (gone.to_string() + ".sqlite"));
  {
    // Truncating keeps the name and destroys the content: the file is still listed but no longer
    // opens.
    std::ofstream(workspaces() / (broken.to_string() + ".sqlite"), std::ios::trunc) << "not a database";
  }
  {
    Engine engine = open();
    ASSERT_TRUE(rehydrate_and_warm(*engine.state));
    close_engine(*engine.state);
  }
  EXPECT_EQ(workspace_units(kept), 3);
  EXPECT_EQ(workspace_units(gone), 0);
  // What decides is whether the file is there, not whether it opens, so a store that is unreadable
  // for one start does not lose its vectors.
  EXPECT_EQ(workspace_units(broken), 3);
  const auto removed = logs_->matching(log::Level::Info, "removed the units of a workspace whose store is gone");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].field("workspace"), gone.to_string());
  EXPECT_EQ(removed[0].field("units"), "3");
}

// The suffix must be .sqlite in lower case, while the id before it may be in either case. The two
// results are separate because is_sqlite without an id earns a warning, and a false is_sqlite is
// ignored quietly. A bare ".sqlite" has no stem, and the byte 0xff can never occur in valid UTF-8.
TEST(WorkspaceFileName, Rules) {
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Row {
    std::string name;
    bool is_sqlite;
    bool has_id;
  } rows[] = {
      {id + ".sqlite", true, true},
      {"01arz3ndektsv4rrffq69g5fav.sqlite", true, true},
      {"notes.sqlite", true, false},
      {id + ".SQLITE", false, false},
      {id + ".db", false, false},
      {id + ".sqlite-wal", false, false},
      {".sqlite", false, false},
      {"a.b.sqlite", true, false},
      {id, false, false},
      {"\xff.sqlite", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_workspace_file_name(row.name);
    EXPECT_EQ(parsed.is_sqlite, row.is_sqlite);
    EXPECT_EQ(parsed.id.has_value(), row.has_id);
  }
  // The parsed id prints in upper case whatever the file name used, which is how two spellings
  // come to be recognised as duplicates.
  EXPECT_EQ(parse_workspace_file_name("01arz3ndektsv4rrffq69g5fav.sqlite").id->to_string(), id);
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
