// The start-up re-index's writes and the full-text writer lock as the built
// executable meets them: a signal stops the writes at the end of a part in
// either run mode, the next start writes only what is left, and a call that
// waits for another process's writer fails within its bound while a signal
// still ends the daemon normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine_fixture.hpp"
#include "velmora_daemon/run_binary.hpp"

namespace velmora::daemon::engine::testing {
namespace {

class StartUpWrites : public EngineTest {
 protected:
  // A stored workspace of `n` claims, appended in one transaction.
  hc::WorkspaceId workspace_of(int n) const {
    const auto id = hc::WorkspaceId::mint();
    auto store = store_file(id.to_string() + ".sqlite");
    std::vector<hc::Node> nodes;
    const auto registry = hc::kind_registry_new();
    for (int i = 0; i < n; ++i) {
      auto node = hc::node_new(hc::NewNode{.id = std::nullopt,
                                           .workspace_id = id,
                                           .kind = *hc::SchemaKind::make("velmora.claim.assertion"),
                                           .schema_version = {0, 1},
                                           .attrs = {{"text", "stored claim number " + std::to_string(i)}},
                                           .i18n = {},
                                           .created_at = 1700000000,
                                           .created_by = hc::PrincipalId::mint()},
                               *registry);
      EXPECT_TRUE(node);
      nodes.push_back(*node);
    }
    EXPECT_TRUE(store.append_records(nodes, {}));
    return id;
  }
  std::map<std::string, std::string> env(const std::string& log = "info") const {
    return {{"VELMORA_ROOT", root_.string()},
            {"NO_COLOR", "1"},
            {"PATH", fake_uv_bin_dir().string()},
            {"VELMORA_ML_WORKER_CRATE", worker_dir_.string()},
            {"HOME", dir_.string()},
            {"VELMORA_LIBRARY", (dir_ / "library").string()},
            {"VELMORA_AUTO_UPDATE", "off"},
            {"VELMORA_LOG", log}};
  }
  long long registry_rows() const { return count_in(root_ / "rag" / "registry.sqlite", "SELECT COUNT(*) FROM units"); }
  std::size_t documents() const { return Xapian::Database((root_ / "rag" / "lexical.xapian").string()).get_doccount(); }
};

// The signal comes while the second part of 2,048 units is embedded (the
// worker holds the first call after the model check's and the first part's
// eight): the first part
// is whole in every store and saved, the second is not written at all, and
// the next start embeds only the units without a vector.
TEST_F(StartUpWrites, ASignalStopsThemAtTheEndOfAPartInEitherMode) {
  const auto id = workspace_of(5000);
  for (const char* mode : {"mcp", "rest"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(root_ / "rag");
    fs::remove(worker_dir_ / "held");
    std::string steps = "ok\n";  // the model check
    for (int i = 0; i < 8; ++i) steps += "ok\n";
    worker_scenario(steps + "hold embed_text");
    const bool mcp = std::string_view(mode) == "mcp";
    std::vector<std::string> args;
    if (mcp)
      args = {"--mcp", "--workspace", id.to_string()};
    else
      args = {"--socket", (dir_ / "s.sock").string()};
    bool sent = false;
    auto r = velmora::testing::run_daemon_binary(
        args, env("velmora_rag=debug,info"), "/dev/null", [&](pid_t pid, const velmora::testing::RunResult& so_far) {
          const std::string& log = mcp ? so_far.err : so_far.out;
          if (!sent && log.find("wrote a part of the batch units=2048") != std::string::npos &&
              fs::exists(worker_dir_ / "held")) {
            ::kill(pid, SIGTERM);
            sent = true;
          }
        });
    const std::string& log = mcp ? r.err : r.out;
    ASSERT_TRUE(sent) << log;
    EXPECT_EQ(r.exit_code, 0) << log;
    EXPECT_NE(log.find("re-index stopped; the next start indexes the rest"), std::string::npos) << log;
    // Before anything here opens the file: a reader of its own makes a log.
    EXPECT_FALSE(fs::exists(root_ / "rag" / "registry.sqlite-wal")) << log;
    EXPECT_EQ(registry_rows(), 2048);
    EXPECT_EQ(documents(), 2048u);

    worker_scenario("ok");
    auto next = velmora::testing::run_daemon_binary(args, env());
    const std::string& next_log = mcp ? next.err : next.out;
    EXPECT_NE(next_log.find("re-indexed workspace workspace=" + id.to_string() + " units=5000 embedded=2952"),
              std::string::npos)
        << next_log;
    EXPECT_EQ(registry_rows(), 5000);
    EXPECT_EQ(documents(), 5000u);
  }
}

// While another process holds the full-text writer lock (a daemon stopped
// with Ctrl-Z in the middle of a part), an authoring call fails after the
// bound with an error naming the busy index; its claim is stored whole. A
// signal then ends the daemon normally although a second call is waiting.
TEST_F(StartUpWrites, ACallWaitingForAnotherProcessesWriterFailsAndASignalStillEndsTheDaemon) {
  const auto id = workspace_of(1);
  const fs::path store = workspaces() / (id.to_string() + ".sqlite");
  const fs::path input = dir_ / "client.fifo";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::optional<Xapian::WritableDatabase> other;
  std::jthread client([&] {
    std::ofstream out(input);
    out << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        << R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})" << "\n"
        << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
        << std::flush;
    while (answered < 1 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    other.emplace((root_ / "rag" / "lexical.xapian").string(), Xapian::DB_OPEN);
    for (int call = 2; call <= 3 && !done; ++call) {
      out << R"({"jsonrpc":"2.0","id":)" << call
          << R"(,"method":"tools/call","params":{"name":"velmora_author_claim","arguments":{"text":"claim )" << call
          << R"(","evidence":[]}}})" << "\n"
          << std::flush;
      while (answered < call && !done && call == 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  bool sent = false;
  auto r = velmora::testing::run_daemon_binary(
      {"--mcp", "--workspace", id.to_string()}, env(), input.string(),
      [&](pid_t pid, const velmora::testing::RunResult& so_far) {
        for (int call = answered + 1; call <= 2; ++call)
          if (so_far.out.find("\"id\":" + std::to_string(call) + ",") != std::string::npos ||
              so_far.out.find("\"id\":" + std::to_string(call) + "}") != std::string::npos)
            answered = call;
        // The second claim is stored; its sync waits for the writer.
        if (!sent && answered == 2 &&
            count_in(store, "SELECT COUNT(*) FROM nodes WHERE kind = 'velmora.claim.assertion'") == 3) {
          ::kill(pid, SIGTERM);
          sent = true;
        }
      });
  done = true;
  client.join();
  other.reset();
  EXPECT_FALSE(fs::exists(root_ / "rag" / "registry.sqlite-wal"));
  ASSERT_TRUE(sent) << r.err << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("the full-text index is busy: another process is writing " +
                       (root_ / "rag" / "lexical.xapian").string() + " (its writer lock stayed taken for 5 s)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("ending on a signal"), std::string::npos) << r.err;
  // Both claims are whole in the store, for the next start to index.
  EXPECT_EQ(count_in(store, "SELECT COUNT(*) FROM nodes WHERE kind = 'velmora.claim.assertion'"), 3);
}

// A folder the daemon cannot write in holding the index (a read-only mount,
// another user's files): the start says so, skips the re-index and answers;
// a search reads the index as it is, and an authoring call fails with an
// error naming the folder, its claim stored whole for a later start.
TEST_F(StartUpWrites, AnIndexFolderThatCannotBeWrittenIsReadAndRefusesWrites) {
  const auto id = workspace_of(3);
  worker_scenario("ok");
  auto first = velmora::testing::run_daemon_binary({"--mcp", "--workspace", id.to_string()}, env());
  ASSERT_EQ(registry_rows(), 3) << first.err;

  const fs::path rag = root_ / "rag";
  fs::permissions(rag, fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    fs::path dir;
    ~Restore() { fs::permissions(dir, fs::perms::owner_all); }
  } restore{rag};
  if (const int fd = ::open(rag.c_str(), O_TMPFILE | O_WRONLY, 0600); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this process writes in a folder without write permission (a superuser's)";
  }

  const fs::path store = workspaces() / (id.to_string() + ".sqlite");
  const fs::path input = dir_ / "client.fifo";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::jthread client([&] {
    std::ofstream out(input);
    out << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        << R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})" << "\n"
        << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velmora_rag_query",)"
        << R"("arguments":{"text":"stored claim number 1","corpus":"workspace","hybrid":true}}})" << "\n"
        << std::flush;
    while (answered < 2 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out << R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"velmora_author_claim",)"
        << R"("arguments":{"text":"a claim while the index is read only","evidence":[]}}})" << "\n"
        << std::flush;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  bool sent = false;
  auto r = velmora::testing::run_daemon_binary(
      {"--mcp", "--workspace", id.to_string()}, env(), input.string(),
      [&](pid_t pid, const velmora::testing::RunResult& so_far) {
        for (int call = answered + 1; call <= 3; ++call)
          if (so_far.out.find("\"id\":" + std::to_string(call) + ",") != std::string::npos ||
              so_far.out.find("\"id\":" + std::to_string(call) + "}") != std::string::npos)
            answered = call;
        if (!sent && answered == 3) {
          ::kill(pid, SIGTERM);
          sent = true;
        }
      });
  done = true;
  client.join();
  ASSERT_TRUE(sent) << r.err << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string refused = "cannot write in the index folder " + rag.string() + ": Permission denied";
  EXPECT_NE(r.err.find("the index folder cannot be written; it is read as it is and every write to it fails"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("re-index failed; skipping workspace=" + id.to_string() + " error=" + refused),
            std::string::npos)
      << r.err;
  std::map<int, std::string> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("id")) answers[answer["id"].get<int>()] = answer.dump();
  }
  EXPECT_NE(answers[2].find("stored claim number 1"), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find(refused), std::string::npos) << answers[3];
  EXPECT_EQ(count_in(store, "SELECT COUNT(*) FROM nodes WHERE kind = 'velmora.claim.assertion'"), 4);
  EXPECT_EQ(registry_rows(), 3);
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
