// Opening the engine: what it creates on disk, what it starts (nothing), the
// choices it reads from the environment, the model choice and the two
// workspace lookups.
#include "velmora_daemon/engine/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "engine_fixture.hpp"
#include "velmora_ml/fake_embedder.hpp"

namespace velmora::daemon::engine::testing {
namespace {

// Sets or clears one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The value is copied at once, because the setenv or unsetenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A saved_ without a value means the variable was unset before, so it is removed again. A
  // variable that was set but blank has "" in saved_ and comes back blank.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(EngineTest, FreshRootGetsItsDirectoriesAndNothingRuns) {
  FakeUvOnPath uv;
  Engine engine = open();
  EXPECT_TRUE(fs::is_directory(workspaces()));
  EXPECT_TRUE(fs::is_regular_file(root_ / "rag" / "registry.sqlite"));
  // A bare open creates the registry file but not the vector file, so code that looks into a fresh
  // rag directory must accept its absence.
  EXPECT_FALSE(fs::exists(root_ / "rag" / "unified.tvim"));
  EXPECT_EQ(engine.root, root_);
  EXPECT_EQ(engine.state->root, root_);
  EXPECT_TRUE(engine.state->workspace_stores.read()->empty());
  EXPECT_TRUE(engine.state->kind_registries.read()->empty());
  EXPECT_EQ(engine.state->embedder_override, nullptr);
  EXPECT_EQ(engine.state->nli_override, nullptr);
  EXPECT_EQ(engine.state->pdf_worker->worker_path(), "velmora-pdf-worker");
  EXPECT_EQ(engine.state->ml_worker->worker_dir(), worker_dir_);
  EXPECT_EQ(worker_spawns(), 0);
}

TEST_F(EngineTest, WorkspaceDirectoryThatCannotBeMadeFailsTheOpen) {
  fs::create_directories(root_);
  // A regular file takes the directory's name, so creating the directory fails. The check for a
  // missing rag directory at the end shows that workspaces is made first and that its failure
  // stops the open before the index is touched.
  std::ofstream(root_ / "workspaces") << "a file where the directory belongs";
  auto e = open_engine_with(options());
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().flat().find((root_ / "workspaces").string()), std::string::npos) << e.error().flat();
  EXPECT_FALSE(fs::exists(root_ / "rag"));
}

TEST_F(EngineTest, UnreadableIndexFailsTheOpenWithItsContext) {
  fs::create_directories(root_ / "rag");
  std::ofstream(root_ / "rag" / "unified.tvim") << "not a vector file";
  auto e = open_engine_with(options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "open unified RAG index");
  EXPECT_FALSE(e.error().causes().empty());
}

// Whichever index file is damaged, the cause names it, so the user knows
// which file to delete.
TEST_F(EngineTest, DamagedIndexFileIsNamedInTheCause) {
  const std::string garbage(8192, 'x');
  struct Row {
    const char* file;
    std::string reason;
  } rows[] = {
      {"registry.sqlite", "file is not a database"},
      // The full-text library's own words, naming the file again.
      {"lexical.xapian", "DatabaseOpeningError: " + (root_ / "rag" / "lexical.xapian").string() + ":1: Bad line"},
      {"unified.tvim", "not a TVIM file: wrong magic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // Each row starts from an empty root; otherwise the file damaged by an earlier row could be
    // the one that fails the open.
    fs::remove_all(root_);
    fs::create_directories(root_ / "rag");
    std::ofstream(root_ / "rag" / row.file, std::ios::binary) << garbage;
    auto e = open_engine_with(options());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "open unified RAG index");
    ASSERT_EQ(e.error().causes().size(), 1u);
    EXPECT_EQ(e.error().causes()[0], (root_ / "rag" / row.file).string() + ": " + row.reason);
  }
}

TEST_F(EngineTest, OptionsFromTheEnvironment) {
  ScopedEnv root("VELMORA_ROOT", root_.string());
  {
    SCOPED_TRACE("no --worker, no worker variable");
    ScopedEnv crate("VELMORA_ML_WORKER_CRATE", std::nullopt);
    auto o = engine_options_from_env(std::nullopt);
    ASSERT_TRUE(o) << o.error().flat();
    EXPECT_EQ(o->root, root_);
    EXPECT_EQ(o->pdf_worker_path, "/usr/local/lib/velmora/velmora-pdf-worker");
    EXPECT_EQ(o->ml_worker_dir, ml::default_ml_worker_dir());
    EXPECT_EQ(o->embedder_override, nullptr);
  }
  {
    SCOPED_TRACE("relative --worker, empty worker variable");
    // Blank is not the same as unset here: the blank value is taken as given and yields an empty
    // path instead of the default directory.
    ScopedEnv crate("VELMORA_ML_WORKER_CRATE", "");
    auto o = engine_options_from_env(fs::path("bin/pdf-worker"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->pdf_worker_path, "bin/pdf-worker");
    EXPECT_EQ(o->ml_worker_dir, fs::path());
  }
  {
    SCOPED_TRACE("worker variable that is not UTF-8");
    // The byte 0xFF cannot occur in UTF-8, so the value is passed over and the default directory
    // is used, as if the variable were unset.
    ScopedEnv crate("VELMORA_ML_WORKER_CRATE", "/tmp/\xff");
    auto o = engine_options_from_env(std::nullopt);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ml_worker_dir, ml::default_ml_worker_dir());
  }
}

TEST_F(EngineTest, NoBaseDirectoryIsTheOpenError) {
  // All four are cleared, since one left over from the caller's environment might supply a base
  // directory and let the open succeed.
  ScopedEnv root("VELMORA_ROOT", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto e = open_engine(std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "cannot determine the velmora base directory; set VELMORA_ROOT to an explicit path");
}

TEST_F(EngineTest, ModelChoiceFollowsTheOverrides) {
  Engine plain = open();
  // One worker object serves as both embedder and scorer. The casts give the address of the
  // matching base part, which may differ from the address of the worker itself.
  EXPECT_EQ(engine_embedder(*plain.state).get(), static_cast<ml::Embedder*>(plain.state->ml_worker.get()));
  EXPECT_EQ(engine_nli_scorer(*plain.state).get(), static_cast<ml::NliScorer*>(plain.state->ml_worker.get()));

  auto fake = fake_embedder();
  auto o = options(fake);
  // The aliasing constructor shares ownership of the first engine's worker while pointing at its
  // scorer part. Because that worker belongs to another engine, the check below cannot pass by the
  // second engine falling back to its own.
  auto nli = std::shared_ptr<ml::NliScorer>(plain.state->ml_worker, plain.state->ml_worker.get());
  o.nli_override = nli;
  auto overridden = open_engine_with(std::move(o));
  ASSERT_TRUE(overridden);
  EXPECT_EQ(engine_embedder(*overridden->state), fake);
  EXPECT_EQ(engine_nli_scorer(*overridden->state), nli);
}

TEST_F(EngineTest, WorkspaceLookups) {
  Engine engine = open();
  const auto known = hc::WorkspaceId::mint();
  const auto unknown = hc::WorkspaceId::mint();
  auto registry = hc::kind_registry_new();
  // What write() returns is a temporary that ends with the statement, so no guard is still held
  // when the lookups below run.
  engine.state->workspace_stores.write()->emplace(
      known, std::make_shared<hc::HypergraphStore>(store_file(known.to_string() + ".sqlite")));
  engine.state->kind_registries.write()->emplace(known, registry);

  EXPECT_TRUE(engine.has_workspace(known));
  EXPECT_FALSE(engine.has_workspace(unknown));
  auto found = engine.ensure_workspace(known);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, registry);
  auto missing = engine.ensure_workspace(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::UnknownWorkspace);
  EXPECT_EQ(missing.error().message(), "workspace not found: " + unknown.to_string());
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
