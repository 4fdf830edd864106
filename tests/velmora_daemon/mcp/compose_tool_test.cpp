// The compose tool end to end below the transport: a temporary HOME with
// the Velmora stores, a project folder with its workspace file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing parent folders first, so a caller may name a file in a directory that does not
// exist yet. Opening truncates, so a second write replaces the content. The stream is a temporary
// and closes at the end of the statement, which leaves the file complete before the tool reads it.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Holds an environment variable at a chosen value for its lifetime and restores the earlier state
// on destruction: the old value if there was one, otherwise unset. A test body can therefore call
// setenv on the same name without cleaning up. Only the name pointer is kept, so it must outlive
// the object, as a string literal does.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test starts with HOME and VELMORA_DETERMINISTIC unset and with empty home and project
// folders. A test that needs HOME sets it in its own body, and the EnvVar members undo that
// afterwards.
class ComposeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(project_);
  }

  // One indexed workspace: a docs row per (node id, kind, text).
  void index_workspace(const std::string& id, const std::vector<std::array<std::string, 3>>& docs) {
    const fs::path dir = home_ / ".velmora" / "workspaces";
    fs::create_directories(dir);
    write_text(dir / (id + ".sqlite"), "");
    sqlite3* db = nullptr;
    // A failing ASSERT leaves only this helper, which is why it returns void; the calling test
    // would carry on.
    ASSERT_EQ(sqlite3_open((dir / (id + ".fts5")).c_str(), &db), SQLITE_OK);
    // Only the text column is searchable, since node_id and kind are UNINDEXED and merely returned
    // with a match. With remove_diacritics 0, accented and plain letters stay different.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE docs USING fts5(node_id UNINDEXED, kind UNINDEXED, text, "
                           "tokenize='unicode61 remove_diacritics 0')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& d : docs) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO docs(node_id, kind, text) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
      // SQLite numbers its parameters from 1 and the array counts from 0, hence i + 1.
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the row's
      // lifetime.
      for (int i = 0; i < 3; ++i) sqlite3_bind_text(st, i + 1, d[i].c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      // Statements must be finalized before sqlite3_close, which refuses with SQLITE_BUSY while
      // one is still open.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }

  // Runs the tool through its route and hands back either the parsed answer or the route's error.
  // The raw text is kept in text_ because parsing into json sorts the members, which loses the
  // written order. A failed call leaves text_ as the previous call set it.
  std::expected<json, McpError> call(json arguments) {
    CallContext ctx{server_, RequestContext{1, {}, nullptr}, "velmora_compose", ToolArguments{std::move(arguments), {}},
                    false};
    auto r = call_tool_route(ctx);
    if (!r) return std::unexpected(r.error());
    text_ = r->text;
    return json::parse(r->text);
  }
  // Supplies a default query and workspace, then lets extra replace or add members. update()
  // copies a null value as it stands, so {"top_k_per_layer", nullptr} reaches the tool as an
  // explicit null. After a failed call the test is marked as failed and a null json comes back.
  json compose(json extra = json::object()) {
    json args = {{"query", "alpha"}, {"workspace", project_.string()}};
    args.update(extra);
    auto r = call(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  // The order of these members matters: scratch_ comes first because the two paths are built from
  // it, and it is destroyed last, after the server.
  test_support::TempDir scratch_{"compose-tool"};
  fs::path home_ = scratch_ / "home";
  fs::path project_ = scratch_ / "project";
  std::string text_;
  // A null value clears the variable, so the HOME of whoever runs the tests has no influence. Both
  // variables are cleared before server_ is built below.
  EnvVar home_env_{"HOME", nullptr};
  EnvVar det_{"VELMORA_DETERMINISTIC", nullptr};
  std::shared_ptr<const McpServer> server_ = make_mcp_server({.library_root = "/lib"});
};

// Walks the ways the workspace file can fail to lead to an index: absent, no usable id, an id that
// is not a plain name, and a good id without an index. In each case the call itself succeeds and
// the reason sits in the semantic layer's status. Joined to the workspaces folder, the id "../x"
// would give .velmora/x.fts5, the path checked at the end.
TEST_F(ComposeToolTest, WorkspaceFileProblemsMakeTheSemanticLayerUnavailable) {
  ::setenv("HOME", home_.c_str(), 1);
  const std::string file = (project_ / ".velmora" / "workspace.json").string();
  struct Row {
    const char* name;
    std::optional<std::string> content;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "no .velmora/workspace.json at " + project_.string()},
      {"number id", R"({"id": 42})", file + " has no `id` field"},
      {"array", R"(["ws"])", file + " has no `id` field"},
      {"no id", R"({"name": "ws"})", file + " has no `id` field"},
      {"parent id", R"({"id": "../x"})", "malformed " + file + ": workspace id is not a plain name"},
      {"dot id", R"({"id": "."})", "malformed " + file + ": workspace id is not a plain name"},
      {"separator id", R"({"id": "a/b"})", "malformed " + file + ": workspace id is not a plain name"},
      {"not indexed", R"({"id": "ws1", "other": true})",
       "no fts5 index at " + (home_ / ".velmora" / "workspaces" / "ws1.fts5").string() +
           " (workspace not indexed yet)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the folder keeps one row's file from reaching the next, so a row with no content
    // really has no file.
    fs::remove_all(project_ / ".velmora");
    if (row.content) write_text(file, *row.content);
    json out = compose();
    // The whole object is compared, so an extra member fails too, and an unavailable layer must
    // still carry an empty hits array.
    EXPECT_EQ(out["data"]["semantic"],
              json({{"hits", json::array()},
                    {"status", {{"kind", "unavailable"}, {"reason", "layer unavailable: " + row.reason}}}}));
  }
  // Not JSON: the reader's own text follows the path.
  write_text(file, "{not json");
  json out = compose();
  const std::string reason = out["data"]["semantic"]["status"]["reason"];
  // Only the beginning is fixed here, since the rest is the JSON parser's wording.
  EXPECT_TRUE(reason.starts_with("layer unavailable: malformed " + file + ": ")) << reason;
  // Nothing was created outside the project for a refused id.
  EXPECT_FALSE(fs::exists(home_ / ".velmora" / "x.fts5"));
}

// With an empty home and project, each layer reports its own reason and the call as a whole still
// succeeds.
TEST_F(ComposeToolTest, CodeAndLeanLayersAnswerRegardless) {
  ::setenv("HOME", home_.c_str(), 1);
  json out = compose();
  EXPECT_EQ(out["data"]["lean"]["status"]["kind"], "unavailable");
  EXPECT_EQ(out["data"]["lean"]["status"]["reason"], "no lean root at " + (home_ / ".velmora" / "lean").string());
  EXPECT_EQ(out["data"]["code"]["status"]["kind"], "unavailable");
  EXPECT_TRUE(out["data"]["code"]["status"]["reason"].get<std::string>().starts_with("no index found for workspace at "));
}

// Covers a successful search and the layout of the answer. With three documents and one match, the
// FTS5 inverse document frequency is ln((3 - 1 + 0.5) / (1 + 0.5)), about 0.51. A single document
// would give ln(0.5 / 1.5), which is negative and gets clamped to a tiny positive value.
TEST_F(ComposeToolTest, IndexedWorkspaceAnswersAndTheEnvelopeHasItsShape) {
  ::setenv("HOME", home_.c_str(), 1);
  write_text(project_ / ".velmora" / "workspace.json", R"({"id": "ws1"})");
  // Three documents, so the matching word has a BM25 weight well above the floor.
  index_workspace("ws1", {{"N1", "velmora.claim.assertion", "alpha beta"}, {"N2", "velmora.claim.assertion", "gamma"},
                          {"N3", "velmora.claim.assertion", "delta"}});
  json out = compose();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["data"]["query"], "alpha");
  EXPECT_EQ(out["data"]["semantic"]["status"], json({{"kind", "ok"}}));
  ASSERT_EQ(out["data"]["semantic"]["hits"].size(), 1u);
  // The hit's text is expected to be empty although the indexed row holds "alpha beta".
  EXPECT_EQ(out["data"]["semantic"]["hits"][0],
            json({{"node_id", "N1"}, {"kind", "velmora.claim.assertion"}, {"text", ""}, {"score", 0.5}}));
  // These checks use the raw text because the order of members is part of what is tested, and the
  // parsed json no longer shows it.
  EXPECT_TRUE(text_.starts_with(R"({"ok":true,"data":{"query":"alpha","semantic":)")) << text_;
  EXPECT_NE(text_.find(R"(},"meta":{"command":"compose","schema_version":"1","velmora_version":"0.1.2","timestamp":")"),
            std::string::npos)
      << text_;
  // An opening quote is put before each entry, so it matches the start of a member name. The last
  // entry also brings its closing quote: "elapsed_ms" is ruled out while elapsed_ms_per_layer and
  // total_elapsed_ms remain allowed.
  for (const char* absent : {"verdict", "diagnostics", "evidence", "elapsed_ms\""}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(text_.find(std::string("\"") + absent), std::string::npos);
  }
  // regex_match must cover the whole string, so fractions of a second or a numeric offset in place
  // of Z would fail.
  const std::string ts = out["meta"]["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << ts;
  EXPECT_TRUE(out["data"]["meta"].contains("total_elapsed_ms"));

  // top_k 0: three empty hit lists.
  out = compose({{"top_k_per_layer", 0}});
  EXPECT_TRUE(out["data"]["semantic"]["hits"].empty());
  EXPECT_EQ(out["data"]["semantic"]["status"]["kind"], "ok");
}

TEST_F(ComposeToolTest, DeterministicModeDropsTimestampAndTotalOnly) {
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("VELMORA_DETERMINISTIC", "1", 1);
  // Also shows that a null limit and an empty query are both accepted.
  json out = compose({{"top_k_per_layer", nullptr}, {"query", ""}});
  // Comparing the complete object proves that timestamp is absent, not merely empty. The per-layer
  // timings below stay, one for each of the three layers.
  EXPECT_EQ(out["meta"], json({{"command", "compose"}, {"schema_version", "1"}, {"velmora_version", "0.1.2"}}));
  EXPECT_FALSE(out["data"]["meta"].contains("total_elapsed_ms"));
  EXPECT_EQ(out["data"]["meta"]["elapsed_ms_per_layer"].size(), 3u);
  EXPECT_EQ(out["data"]["query"], "");
}

TEST_F(ComposeToolTest, WithoutHomeTheRootsLieUnderSlash) {
  // A valid id is written so that the lookup gets past the workspace file and stops at the missing
  // HOME, which the fixture has unset.
  write_text(project_ / ".velmora" / "workspace.json", R"({"id": "ws1"})");
  json out = compose();
  EXPECT_EQ(out["data"]["semantic"]["status"]["reason"], "layer unavailable: HOME not set; cannot resolve ~/.velmora");
}

TEST_F(ComposeToolTest, DefaultProjectRootIsTheCurrentDirectory) {
  ::setenv("HOME", home_.c_str(), 1);
  // The current directory belongs to the whole process. It is put back before the first assertion,
  // because a failing ASSERT would return early and leave later tests in a folder that is about to
  // be deleted.
  const fs::path before = fs::current_path();
  fs::current_path(project_);
  auto out = call({{"query", "q"}});
  fs::current_path(before);
  ASSERT_TRUE(out);
  // The current directory is reported with symbolic links resolved, so the expected path is made
  // canonical; a temporary folder reached through a link would otherwise differ.
  EXPECT_EQ((*out)["data"]["semantic"]["status"]["reason"],
            "layer unavailable: no .velmora/workspace.json at " + fs::canonical(project_).string());
}

TEST_F(ComposeToolTest, BadArgumentsAreDecodeErrors) {
  // The rows are a negative limit, a fractional limit, a query of the wrong type and a missing
  // query.
  for (json args : {json{{"query", "q"}, {"top_k_per_layer", -1}}, json{{"query", "q"}, {"top_k_per_layer", 1.5}},
                    json{{"query", 3}}, json{{"workspace", "/x"}}}) {
    SCOPED_TRACE(args.dump());
    auto r = call(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_TRUE(r.error().message.starts_with("failed to deserialize parameters: "));
    // Engine errors can share the code -32602 but carry a kind in data, as the evidence tests
    // expect; a decode error has no data.
    EXPECT_FALSE(r.error().data.has_value());
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
