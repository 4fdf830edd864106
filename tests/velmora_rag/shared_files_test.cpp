// Two handles on one index directory, as two daemons on one root have: one
// handle's batch leaves the other's writes a turn between its transactions
// (registry) and its commits (full text), the registry's -wal stays within
// bounds while the other keeps reading, and goes away once both handles are
// closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/index_files.hpp"
#include "velmora_rag/query.hpp"

namespace ragtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBulkProject = "01J00000000000000000000BLK";
constexpr const char* kOtherProject = "01J00000000000000000000OTH";
// Twelve of the batch's transactions on each file.
constexpr std::size_t kBulkUnits = 12 * rag::internal::kUnitsPerTransaction;

rag::UnitBatch bulk_batch(std::size_t n) {
  rag::UnitBatch b;
  b.units.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto d = rag::new_unit_draft(rag::Corpus::Workspace, std::string(kBulkProject), "velmora.claim.assertion",
                                 "bulk-" + std::to_string(i), 0,
                                 "bulk unit " + std::to_string(i) + " holds across the cohorts studied here");
    const auto id = rag::unit_id(d);
    b.take_out.push_back(id);
    b.units.push_back({id, std::move(d)});
  }
  return b;
}

rag::UnitDraft other_draft() {
  return rag::new_unit_draft(rag::Corpus::Workspace, std::string(kOtherProject), "velmora.claim.assertion",
                             "other-0", 0, "the other daemon's claim");
}

rag::Unit row_of(const rag::UnitDraft& d) {
  return rag::Unit{rag::unit_id(d), d.corpus,  d.project, d.kind, d.native_id, d.ord, d.content_sha,
                   "table-embedder", 384,        1,         rag::unit_excerpt(d.text)};
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The POSIX locks this process holds on `file`, from /proc/locks.
std::size_t posix_locks_held(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::string line;
  std::size_t n = 0;
  const std::string ino = ":" + std::to_string(st.st_ino);
  while (std::getline(in, line)) {
    // "3: POSIX  ADVISORY  READ 4242 fd:01:1234 1073741826 1073742335"
    std::istringstream fields(line);
    std::string id, type, mode, access, device;
    long long pid = 0;
    if (!(fields >> id >> type >> mode >> access >> pid >> device) || type != "POSIX") continue;
    if (pid == ::getpid() && device.ends_with(ino)) ++n;
  }
  return n;
}

// Another process opens `file`, reads it and closes it cleanly, as another
// daemon's session does at its exit. Its output: the first column of `sql`.
std::string another_process_reads(const fs::path& file, const std::string& sql) {
  const fs::path out = file.string() + ".read";
  const std::string program =
      "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nprint(c.execute(sys.argv[2]).fetchone()[0])\nc.close()";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string args[] = {"python3", "-c", program, file.string(), sql};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
  std::ifstream in(out);
  std::string text;
  std::getline(in, text);
  return text;
}

class SharedFilesTest : public RagTest {
 protected:
  rag::UnifiedIndex& other() {
    if (!other_) {
      auto opened = rag::open_unified_index(base_);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
      if (!opened) throw std::runtime_error("open failed");
      other_.emplace(std::move(*opened));
    }
    return *other_;
  }
  void TearDown() override {
    other_.reset();
    RagTest::TearDown();
  }

  std::size_t bulk_in(bool registry) {
    if (!registry) return count_documents(lexical_dir(), {std::string("P") + kBulkProject});
    return std::stoul(
        raw_column(registry_file(), std::string("SELECT COUNT(*) FROM units WHERE project = '") + kBulkProject + "'")
            .at(0));
  }

  std::optional<rag::UnifiedIndex> other_;
  TableEmbedder embedder_;
};

// The other handle asks for a store's writer lock while the batch is writing
// that store, and is let in after at most a few of the batch's twelve
// transactions (or commits) there: without the pauses between them (and with
// SQLite's growing busy sleeps), or with a writer kept for the whole batch,
// it waited for most of the run.
TEST_F(SharedFilesTest, TheOtherHandleWritesBetweenTheBatchsTransactions) {
  struct Row {
    const char* name;
    bool registry;
  } rows[] = {{"lexical.xapian", false}, {"registry.sqlite", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    other_.reset();
    fs::remove_all(rag_dir());
    (void)index();
    (void)other();

    const auto batch = bulk_batch(kBulkUnits);
    std::jthread bulk([&] {
      auto written = rag::write_unit_batch(index(), embedder_, batch);
      EXPECT_TRUE(written) << (written ? "" : written.error().message());
    });
    // Documents are written before rows: wait for this file's run to begin.
    while (bulk_in(row.registry) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::size_t before = bulk_in(row.registry);

    const auto d = other_draft();
    if (row.registry) {
      auto up = rag::upsert_unit(other(), row_of(d));
      ASSERT_TRUE(up) << up.error().message();
    } else {
      auto queued = rag::lexical_upsert_unit(other(), rag::unit_id(d), d);
      ASSERT_TRUE(queued) << queued.error().message();
      auto committed = rag::commit_lexical(other());
      ASSERT_TRUE(committed) << committed.error().message();
    }
    const std::size_t after = bulk_in(row.registry);
    bulk.join();

    ASSERT_LT(before, kBulkUnits) << "the batch wrote the store before the other handle asked";
    EXPECT_LE(after - before, 3 * rag::internal::kUnitsPerTransaction)
        << "the other handle waited for " << (after - before) << " of the batch's units";
  }
}

// A reader that never pauses, as another daemon's queries can be, keeps a
// plain checkpoint from ever starting the log over; the upkeep after each
// commit waits for it briefly and does, so the log stays within its
// database's size, and a checkpoint after the batch leaves it empty while
// the reader goes on.
TEST_F(SharedFilesTest, LogsStaySmallBesideAReaderThatNeverPauses) {
  (void)index();
  std::atomic<bool> done{false};
  std::uintmax_t peak = 0;
  const fs::path file = registry_file();
  std::jthread reader([&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    while (!done) {
      // Each read holds its snapshot a while, so one is always older than
      // the batch's last commit.
      sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      peak = std::max(peak, size_or_zero(file.string() + "-wal"));
    }
    sqlite3_close(db);
  });

  auto written = rag::write_unit_batch(index(), embedder_, bulk_batch(kBulkUnits));
  ASSERT_TRUE(written) << written.error().message();
  auto checkpointed = rag::checkpoint_index_files(index());
  const std::uintmax_t wal_after = size_or_zero(file.string() + "-wal");
  done = true;
  reader.join();

  ASSERT_TRUE(checkpointed) << checkpointed.error().message();
  EXPECT_LE(peak, fs::file_size(file)) << "the database holds " << fs::file_size(file) << " bytes";
  EXPECT_EQ(wal_after, 0u);
}

// Closing a handle checkpoints and closes its connections; every later call
// that needs one fails with the closed text, the vectors stay searchable, and
// once the last handle closes SQLite removes the -wal files, leaving every
// row in the database files themselves.
TEST_F(SharedFilesTest, ClosedHandlesFailCleanlyAndTheLastCloseRemovesTheLogs) {
  const auto batch = bulk_batch(100);
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
  (void)other();
  ASSERT_TRUE(rag::query_unified_index(other(), embedder_, {"bulk unit", {}, {}, {}, 5, true}));

  rag::close_index_files(index());
  rag::close_index_files(index());  // a second close changes nothing
  const auto d = other_draft();
  const std::uint64_t id = rag::unit_id(d);
  struct Call {
    const char* name;
    std::function<std::optional<std::string>()> run;  // the failure's text, absent on success
  } calls[] = {
      {"upsert_unit", [&] { auto r = rag::upsert_unit(index(), row_of(d));
                            return r ? std::nullopt : std::optional(r.error().message()); }},
      {"delete_unit_row", [&] { std::uint64_t ids[] = {id};
                                auto r = rag::delete_unit_row(index(), ids);
                                return r ? std::nullopt : std::optional(r.error().message()); }},
      {"lexical_upsert_unit", [&] { auto r = rag::lexical_upsert_unit(index(), id, d);
                                    return r ? std::nullopt : std::optional(r.error().message()); }},
      {"commit_lexical", [&] { auto r = rag::commit_lexical(index());
                               return r ? std::nullopt : std::optional(r.error().message()); }},
      {"registry_rows_of_corpus", [&] { auto r = rag::registry_rows_of_corpus(index(), rag::Corpus::Workspace);
                                        return r ? std::nullopt : std::optional(r.error().message()); }},
      {"units_held", [&] { const rag::RegistryKeyRow rows[] = {{batch.units[0].draft.native_id, batch.units[0].draft.ord,
                                                                 batch.units[0].id, batch.units[0].draft.content_sha}};
                           auto r = rag::units_held(index(), rows);
                           return r ? std::nullopt : std::optional(r.error().message()); }},
      {"hybrid query", [&] { auto r = rag::query_unified_index(index(), embedder_, {"bulk unit", {}, {}, {}, 5, true});
                             return r ? std::nullopt : std::optional(r.error().message()); }},
      {"filtered query", [&] { auto r = rag::query_unified_index(index(), embedder_,
                                                                 {"bulk unit", {}, std::string(kBulkProject), {}, 5});
                               return r ? std::nullopt : std::optional(r.error().message()); }},
      {"checkpoint_index_files", [&] { auto r = rag::checkpoint_index_files(index());
                                       return r ? std::nullopt : std::optional(r.error().message()); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.run(), std::optional<std::string>(rag::internal::kIndexClosed));
  }
  EXPECT_EQ(dense_len(), batch.units.size());

  // The other handle still has the files open: the logs stay, emptied.
  EXPECT_EQ(size_or_zero(registry_file().string() + "-wal"), 0u);
  rag::close_index_files(other());
  EXPECT_FALSE(fs::exists(registry_file().string() + "-wal"));
  EXPECT_GT(fs::file_size(registry_file()), 4096u);
  EXPECT_EQ(registry_rows(), batch.units.size());
  EXPECT_EQ(lexical_docs(), batch.units.size());
}

// A batch long enough to run the upkeep's checkpoints keeps SQLite's own
// locks on the registry: another process that opens them and exits cleanly
// then finds this one still using them and leaves the logs, so what this
// handle commits afterwards is seen by every new reader. Reading the page
// size through a descriptor of our own once dropped those locks on Linux,
// the other process deleted the logs under this one, and its later commits
// went to a deleted file.
TEST_F(SharedFilesTest, ABatchKeepsTheLocksAnotherProcessesCleanExitHeeds) {
  auto written = rag::write_unit_batch(index(), embedder_, bulk_batch(kBulkUnits));
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(rag::query_unified_index(index(), embedder_, {"bulk unit", {}, {}, {}, 5, true}));
  const fs::path file = registry_file();
  EXPECT_GT(posix_locks_held(file), 0u);
  EXPECT_EQ(another_process_reads(registry_file(), "SELECT COUNT(*) FROM units"), std::to_string(kBulkUnits));
  EXPECT_TRUE(fs::exists(file.string() + "-wal"));
  EXPECT_TRUE(fs::exists(file.string() + "-shm"));

  const auto d = other_draft();
  ASSERT_TRUE(rag::upsert_unit(index(), row_of(d)));
  ASSERT_TRUE(rag::lexical_upsert_unit(index(), rag::unit_id(d), d));
  ASSERT_TRUE(rag::commit_lexical(index()));
  EXPECT_EQ(another_process_reads(registry_file(),
                                  "SELECT COUNT(*) FROM units WHERE project = '" + std::string(kOtherProject) + "'"),
            "1");
  EXPECT_EQ(count_documents(lexical_dir(), {std::string("P") + kOtherProject}), 1u);
  EXPECT_EQ(another_process_reads(registry_file(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace ragtest
