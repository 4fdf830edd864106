// Choosing the bound workspace and creating a new one, after a rehydration
// of the test's root as start-up would run it.
#include "velmora_daemon/engine/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.hpp"
#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::daemon::engine::testing {
namespace {

// Every start works on the root kept by the fixture, so calling start twice in one test acts like
// stopping the daemon and starting it again over the same files.
class SelectTest : public EngineTest {
 protected:
  // open_engine and rehydrate_and_warm as the MCP mode runs them.
  std::expected<WorkspaceId, common::ErrorChain> start(const std::optional<std::string>& requested) {
    // The right side runs first, so on a second start the new engine opens the root while the
    // previous one still exists; the assignment then drops the old one.
    engine_ = open(fake_embedder());
    auto r = rehydrate_and_warm(*engine_.state);
    // An ASSERT macro cannot be used here because the function returns a value. A failed
    // rehydration is recorded and the selection still runs.
    EXPECT_TRUE(r) << r.error().message();
    return select_workspace(engine_, requested);
  }
  // Everything in the folder but the creation lock.
  std::vector<fs::path> workspace_files() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, so a folder not yet made counts as empty. The
    // order of the entries is unspecified, which is why tests expecting two files compare only the
    // size.
    if (fs::is_directory(workspaces()))
      for (const auto& e : fs::directory_iterator(workspaces()))
        if (e.path().filename() != ".lock") out.push_back(e.path().filename());
    return out;
  }

  Engine engine_;
};

TEST_F(SelectTest, EmptyRootCreatesOneWorkspaceAndTheNextStartBindsIt) {
  auto first = start(std::nullopt);
  ASSERT_TRUE(first) << first.error().flat();
  // Comparing the whole list checks the name and also that no second file was left beside the
  // store.
  EXPECT_EQ(workspace_files(), std::vector<fs::path>{first->to_string() + ".sqlite"});
  EXPECT_TRUE(engine_.has_workspace(*first));
  EXPECT_TRUE(engine_.ensure_workspace(*first).has_value());

  // The store made by the first start is now the only one in the root, so this start has to find
  // it instead of making another.
  auto second = start(std::nullopt);
  ASSERT_TRUE(second) << second.error().flat();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(workspace_files().size(), 1u);
}

TEST_F(SelectTest, TheOnlyWorkspaceIsBound) {
  const auto id = new_workspace_file();
  auto bound = start(std::nullopt);
  ASSERT_TRUE(bound) << bound.error().flat();
  EXPECT_EQ(*bound, id);
}

TEST_F(SelectTest, TwoWorkspacesNeedTheOption) {
  const auto a = new_workspace_file();
  const auto b = new_workspace_file();
  auto none = start(std::nullopt);
  ASSERT_FALSE(none);
  const std::string msg = none.error().message();
  const std::string prefix = "2 workspaces present; pass --workspace <id>. Candidates: ";
  // Either order of the two candidates passes, since directory order is not fixed.
  EXPECT_TRUE(msg == prefix + a.to_string() + ", " + b.to_string() || msg == prefix + b.to_string() + ", " + a.to_string())
      << msg;

  // The option is accepted in lower case, and the parsed id still equals b. The unsigned char
  // parameter matters because tolower is undefined for negative values.
  std::string lower = b.to_string();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto picked = start(lower);
  ASSERT_TRUE(picked) << picked.error().flat();
  EXPECT_EQ(*picked, b);
  EXPECT_EQ(workspace_files().size(), 2u);
}

TEST_F(SelectTest, RefusedOptions) {
  const std::string unknown = hc::WorkspaceId::mint().to_string();
  // The lower case form is passed in while the expected message holds the upper case one, so the
  // message has to be built from the parsed id and not from the raw option text.
  std::string unknown_lower = unknown;
  std::transform(unknown_lower.begin(), unknown_lower.end(), unknown_lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A ULID has 26 characters. The first row has 25 and fails on length. The third is a space plus
  // those same 25, which makes 26, so it passes the length check and fails on the space; trimming
  // it would give the length error instead. The double space in its message is the option's own
  // leading space.
  struct Row {
    const char* name;
    std::string requested;
    std::string message;
  } rows[] = {
      {"25 characters", "01ARZ3NDEKTSV4RRFFQ69G5FA",
       "invalid --workspace id 01ARZ3NDEKTSV4RRFFQ69G5FA: invalid ULID: invalid length"},
      {"not in the alphabet", "01ARZ3NDEKTSV4RRFFQ69G5FAU",
       "invalid --workspace id 01ARZ3NDEKTSV4RRFFQ69G5FAU: invalid ULID: invalid character"},
      {"not trimmed", " 01ARZ3NDEKTSV4RRFFQ69G5FA",
       "invalid --workspace id  01ARZ3NDEKTSV4RRFFQ69G5FA: invalid ULID: invalid character"},
      {"unknown, shown in upper case", unknown_lower, "no workspace " + unknown + " in this daemon root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = start(row.requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    // The option never creates a workspace, not even in an empty root.
    EXPECT_TRUE(workspace_files().empty());
  }
}

TEST_F(SelectTest, UnopenableStoresAreNotReplacedByANewWorkspace) {
  const auto id = hc::WorkspaceId::mint();
  std::string lower = id.to_string();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The file name is a valid id in lower case, but 4096 bytes of x are not an SQLite database, so
  // the name is accepted and the open fails.
  write_file(lower + ".sqlite", std::string(4096, 'x'));
  // The stem is not an id, so this file is no workspace candidate and must stay out of the
  // message.
  write_file("notes.sqlite", "");

  auto r = start(std::nullopt);
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  // The path must appear as it is spelled on disk, in lower case, so that it can be found there.
  EXPECT_NE(msg.find((workspaces() / (lower + ".sqlite")).string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("storage error"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("notes.sqlite"), std::string::npos) << msg;
  EXPECT_EQ(workspace_files().size(), 2u);  // nothing new was made
}

// Another process stores a workspace between this one's rehydration and its
// choice: that store is opened, re-indexed and bound, not taken for a
// damaged one and not doubled by a new one.
TEST_F(SelectTest, StoreMadeAfterTheRehydrationIsBound) {
  // The steps of start are written out here because the store has to appear between the
  // rehydration and the selection.
  engine_ = open(fake_embedder());
  ASSERT_TRUE(rehydrate_and_warm(*engine_.state));
  const auto id = hc::WorkspaceId::mint();
  append(store_file(id.to_string() + ".sqlite"), id, "velmora.claim.assertion", {{"text", "stored meanwhile"}});

  auto bound = select_workspace(engine_, std::nullopt);
  ASSERT_TRUE(bound) << bound.error().flat();
  EXPECT_EQ(*bound, id);
  EXPECT_TRUE(engine_.ensure_workspace(id).has_value());
  EXPECT_EQ(workspace_files(), std::vector<fs::path>{id.to_string() + ".sqlite"});
  // The unified index was warmed before the store existed, so the one row can only come from
  // indexing done during the selection.
  auto units = rag::registry_rows_of_corpus(engine_.state->unified, rag::Corpus::Workspace);
  ASSERT_TRUE(units) << units.error().flat();
  EXPECT_EQ(units->size(), 1u);
}

// Under the creation lock the refusal reports what the second open found,
// whatever the rehydration saw; a sound store beside a damaged one is bound.
TEST_F(SelectTest, SecondLookReportsWhatIsTrueNow) {
  struct Row {
    const char* name;
    bool sound_store_meanwhile;
  } rows[] = {{"only the damaged store", false}, {"a sound store stored meanwhile", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh root; otherwise the damaged file of the first row would still be
    // there in the second.
    fs::remove_all(root_);
    const auto damaged = hc::WorkspaceId::mint();
    write_file(damaged.to_string() + ".sqlite", std::string(4096, 'x'));
    engine_ = open(fake_embedder());
    ASSERT_TRUE(rehydrate_and_warm(*engine_.state));
    std::optional<hc::WorkspaceId> sound;
    // This runs after the rehydration, so the engine has not registered the store yet and only the
    // second look can find it.
    if (row.sound_store_meanwhile) sound = new_workspace_file();

    auto r = select_workspace(engine_, std::nullopt);
    if (sound) {
      ASSERT_TRUE(r) << r.error().flat();
      EXPECT_EQ(*r, *sound);
      continue;
    }
    ASSERT_FALSE(r);
    // rfind with position 0 returns 0 only if the message starts with this text. The rest of the
    // storage error is left open.
    EXPECT_EQ(r.error().message().rfind("no stored workspace could be opened; not creating a new one over them. "
                                        "Unregistered: " + (workspaces() / (damaged.to_string() + ".sqlite")).string() +
                                            " (storage error",
                                        0),
              0u)
        << r.error().message();
    // The reason given has to be the error of the actual open, not just the fact that the store
    // was missing from the maps.
    EXPECT_EQ(r.error().message().find("not registered at start-up"), std::string::npos);
    EXPECT_EQ(workspace_files().size(), 1u);
  }
}

TEST_F(SelectTest, FailedRehydrationDoesNotCreateAWorkspace) {
  Engine engine = open(fake_embedder());
  fs::remove_all(workspaces());
  // A plain file in place of the folder makes it impossible to list. The folder has to be removed
  // first, and the temporary stream closes at the end of this statement, before the rehydration
  // looks.
  std::ofstream(workspaces()) << "not a directory";
  ASSERT_FALSE(rehydrate_and_warm(*engine.state));
  // After a failed rehydration nobody knows which stores exist, so an empty map must not be read
  // as an empty root.
  auto r = select_workspace(engine, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not creating a new workspace"), std::string::npos) << r.error().message();
}

TEST_F(SelectTest, CreateWorkspaceRegistersBothMaps) {
  Engine engine = open(fake_embedder());
  auto id = create_workspace(engine);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(fs::is_regular_file(workspaces() / (id->to_string() + ".sqlite")));
  EXPECT_TRUE(engine.has_workspace(*id));
  EXPECT_TRUE(engine.ensure_workspace(*id).has_value());
  // at throws if the id is not in the map, so this line also checks the registration.
  auto store = engine.state->workspace_stores.read()->at(*id);
  auto n = store->count_nodes(*id);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(SelectTest, CreateWorkspaceErrors) {
  Engine engine = open(fake_embedder());
  fs::remove_all(workspaces());
  std::ofstream(workspaces()) << "not a directory";
  auto id = create_workspace(engine);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), EngineError::Kind::Io);
  // A creation that fails on disk must leave no entry behind in the store map.
  EXPECT_TRUE(engine.state->workspace_stores.read()->empty());
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
