// The MCP mode's start-up as the built executable runs it: the workspace
// choice and its refusals end the process before anything reaches stdout.
// stdin is /dev/null, so a start that gets as far as serving ends with the
// handshake error.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_fixture.hpp"
#include "velmora_daemon/run_binary.hpp"

namespace velmora::daemon::engine::testing {
namespace {

class McpModeBinary : public EngineTest {
 protected:
  velmora::testing::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "--mcp");
    // No uv on PATH: the warm-up fails at once and start-up goes on.
    return velmora::testing::run_daemon_binary(
        args, {{"VELMORA_ROOT", root_.string()}, {"NO_COLOR", "1"}, {"PATH", dir_.string()}});
  }
  // Everything in the folder but the creation lock.
  std::size_t workspace_file_count() const {
    if (!fs::is_directory(workspaces())) return 0;
    return static_cast<std::size_t>(std::count_if(fs::directory_iterator(workspaces()), fs::directory_iterator(),
                                                  [](const auto& e) { return e.path().filename() != ".lock"; }));
  }
};

TEST_F(McpModeBinary, RefusedStarts) {
  const auto a = new_workspace_file();
  const auto b = new_workspace_file();
  const std::string unknown = hc::WorkspaceId::mint().to_string();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err_start;
  } rows[] = {
      {"two workspaces, no option", {}, "Error: 2 workspaces present; pass --workspace <id>. Candidates: "},
      {"id too short", {"--workspace", "01ARZ3NDEKTSV4RRFFQ69G5FA"},
       "Error: invalid --workspace id 01ARZ3NDEKTSV4RRFFQ69G5FA: invalid ULID: invalid length\n"},
      {"unknown id", {"--workspace", unknown}, "Error: no workspace " + unknown + " in this daemon root\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const auto at = r.err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at, row.err_start.size()), row.err_start) << r.err;
  }
  const auto two = run({});
  EXPECT_NE(two.err.find(a.to_string()), std::string::npos);
  EXPECT_NE(two.err.find(b.to_string()), std::string::npos);
  EXPECT_EQ(workspace_file_count(), 2u);
}

TEST_F(McpModeBinary, UnopenableStoreEndsStartUpInsteadOfANewWorkspace) {
  const auto id = hc::WorkspaceId::mint();
  write_file(id.to_string() + ".sqlite", std::string(4096, 'x'));
  auto r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("failed to open workspace sqlite; skipping"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: no stored workspace could be opened"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((workspaces() / (id.to_string() + ".sqlite")).string()), std::string::npos) << r.err;
  EXPECT_EQ(workspace_file_count(), 1u);
}

TEST_F(McpModeBinary, StartUpLinesThenTheHandshakeError) {
  const auto id = new_workspace_file();
  auto r = run({"--workspace", id.to_string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The warm-up is the rehydration's last step.
  const std::string want[] = {"ml worker warm failed", "rehydrated workspaces from disk n=1",
                              "velmora-daemon MCP stdio mode workspace=" + id.to_string(), "Error: velmora-mcp serve init"};
  std::size_t from = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(w);
    const auto at = r.err.find(w, from);
    ASSERT_NE(at, std::string::npos) << r.err;
    from = at;
  }
}

// A session writes to the index (the start's re-index, then an authored
// claim) and, when the client closes stdin, the daemon closes the index
// files on its way out: SQLite copies each log into its database and removes
// it, so no -wal file outlives the process and the rows are in
// registry.sqlite itself.
TEST_F(McpModeBinary, ExitLeavesNoLogFilesBehind) {
  const auto id = hc::WorkspaceId::mint();
  const fs::path store = workspaces() / (id.to_string() + ".sqlite");
  append(store_file(store.filename().string()), id, "velmora.claim.assertion", {{"text", "water boils at 100 C"}});
  // The client: the handshake and one claim, then the end of stdin once the
  // claim is stored.
  const fs::path input = dir_ / "client.fifo";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::jthread client([&] {
    std::ofstream out(input);
    out << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        << R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})" << "\n"
        << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velmora_author_claim",)"
        << R"("arguments":{"text":"ice melts at 0 C","evidence":[]}}})" << "\n"
        << std::flush;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_in(store, "SELECT COUNT(*) FROM nodes WHERE kind = 'velmora.claim.assertion'") < 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto r = velmora::testing::run_daemon_binary(
      {"--mcp", "--workspace", id.to_string()},
      {{"VELMORA_ROOT", root_.string()}, {"NO_COLOR", "1"}, {"PATH", fake_uv_bin_dir().string()},
       {"VELMORA_ML_WORKER_CRATE", worker_dir_.string()}},
      input.string());
  client.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* file : {"registry.sqlite", "lexical.fts5"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(fs::exists(root_ / "rag" / (std::string(file) + "-wal")));
  }
  // With no log left, this reads what the database file itself holds: the
  // stored claim and the authored one.
  EXPECT_EQ(count_in(root_ / "rag" / "registry.sqlite", "SELECT COUNT(*) FROM units"), 2);
}

std::string bound_workspace(const std::string& err) {
  static const std::string kLine = "velmora-daemon MCP stdio mode workspace=";
  const auto at = err.find(kLine);
  return at == std::string::npos ? "" : err.substr(at + kLine.size(), 26);
}

// Two sessions opening at once each start a daemon on one root: both serve
// the same workspace, or both refuse for the same true reason; never does
// one take the other's fresh store for a damaged one.
TEST_F(McpModeBinary, TwoStartsAtOnce) {
  constexpr int kRounds = 12;
  struct Row {
    const char* name;
    std::function<void()> prepare;  // on an empty root
    bool bound;                     // both bind one workspace, else both refuse
  } rows[] = {
      {"no root yet", [] {}, true},
      {"empty workspaces folder", [&] { fs::create_directories(workspaces()); }, true},
      {"one stored workspace", [&] { (void)new_workspace_file(); }, true},
      {"a damaged store", [&] { write_file(hc::WorkspaceId::mint().to_string() + ".sqlite", std::string(4096, 'x')); },
       false},
  };
  for (const auto& row : rows) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      fs::remove_all(root_);
      row.prepare();
      velmora::testing::RunResult a, b;
      {
        std::jthread first([&] { a = run({}); });
        std::jthread second([&] { b = run({}); });
      }
      // stdin is /dev/null: a start that binds ends with the handshake error.
      for (const auto* r : {&a, &b}) {
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->out, "");
        EXPECT_EQ(r->err.find("not registered at start-up"), std::string::npos) << r->err;
        if (row.bound) {
          EXPECT_NE(r->err.find("Error: velmora-mcp serve init"), std::string::npos) << r->err;
        } else {
          EXPECT_NE(r->err.find("Error: no stored workspace could be opened"), std::string::npos) << r->err;
          EXPECT_NE(r->err.find("storage error"), std::string::npos) << r->err;
        }
      }
      if (row.bound) {
        EXPECT_EQ(bound_workspace(a.err).size(), 26u) << a.err;
        EXPECT_EQ(bound_workspace(a.err), bound_workspace(b.err)) << a.err << "\n---\n" << b.err;
      }
      EXPECT_EQ(workspace_file_count(), 1u);
    }
  }
}

// A signal while the start waits for the ML worker, in either mode, ends
// the daemon as the end of serving does: during the re-index's first call
// the re-index stops, during the warm-up the wait ends; what is whole is
// saved, the index files close (no -wal is left) and the process exits 0.
// The worker holds the call, so the signal comes while it waits whatever
// the machine's speed. The warm-up rows come last: their start indexes
// everything.
TEST_F(McpModeBinary, ASignalDuringTheStartEndsItNormally) {
  const auto id = hc::WorkspaceId::mint();
  {
    const auto store = store_file(id.to_string() + ".sqlite");
    for (int i = 0; i < 600; ++i)
      append(store, id, "velmora.claim.assertion", {{"text", "claim number " + std::to_string(i)}});
  }
  struct Case {
    const char* mode;
    int sig;
    const char* held;      // the worker call the signal comes in
    const char* stopped;   // what the daemon logs of it
  } cases[] = {{"mcp", SIGTERM, "embed_text", "re-index stopped"},
               {"mcp", SIGINT, "embed_text", "re-index stopped"},
               {"mcp", SIGHUP, "embed_text", "re-index stopped"},
               {"rest", SIGTERM, "embed_text", "re-index stopped"},
               {"rest", SIGHUP, "embed_text", "re-index stopped"},
               {"mcp", SIGTERM, "warm", "ml worker warm-up stopped"},
               {"rest", SIGINT, "warm", "ml worker warm-up stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " signal " + std::to_string(c.sig) + " in " + c.held);
    fs::remove(worker_dir_ / "held");
    worker_scenario(std::string("hold ") + c.held);
    std::vector<std::string> args;
    if (std::string_view(c.mode) == "mcp") args = {"--mcp", "--workspace", id.to_string()};
    else args = {"--socket", (dir_ / "s.sock").string()};
    bool sent = false;
    auto r = velmora::testing::run_daemon_binary(
        args,
        {{"VELMORA_ROOT", root_.string()}, {"NO_COLOR", "1"}, {"PATH", fake_uv_bin_dir().string()},
         {"VELMORA_ML_WORKER_CRATE", worker_dir_.string()}, {"HOME", dir_.string()},
         {"VELMORA_LIBRARY", (dir_ / "library").string()}, {"VELMORA_AUTO_UPDATE", "off"},
         {"ZOTERO_BASE_URL", "http://127.0.0.1:9"}},
        "/dev/null", [&](pid_t pid, const velmora::testing::RunResult&) {
          if (!sent && fs::exists(worker_dir_ / "held")) {
            ::kill(pid, c.sig);
            sent = true;
          }
        });
    ASSERT_TRUE(sent) << r.err << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string& log = std::string_view(c.mode) == "mcp" ? r.err : r.out;
    EXPECT_NE(log.find("ending on a signal"), std::string::npos) << log;
    EXPECT_NE(log.find(c.stopped), std::string::npos) << log;
    EXPECT_EQ(log.find("warm failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("MCP stdio mode"), std::string::npos) << log;
    for (const char* file : {"registry.sqlite", "lexical.fts5"}) {
      SCOPED_TRACE(file);
      EXPECT_FALSE(fs::exists(root_ / "rag" / (std::string(file) + "-wal")));
    }
  }
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
