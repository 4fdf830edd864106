// The start-up re-index's writes and the full-text writer lock as the built
// executable meets them: a signal stops the writes at the end of a part in
// either run mode, the next start writes only what is left, and a call that
// waits for another process's writer fails within its bound while a signal
// still ends the daemon normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "support/whole_files.hpp"
#include "velmora_daemon/engine/claims_author.hpp"
#include "velmora_daemon/engine/engine_host.hpp"
#include "velmora_daemon/engine/workspace.hpp"
#include "velmora_daemon/run_binary.hpp"

namespace velmora::daemon::engine::testing {
namespace {

class StartUpWrites : public EngineTest {
 protected:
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

  // A superuser writes in any folder, so then the daemon runs as nobody,
  // owning everything of the test but the index folder's write permission.
  // What nobody runs (the daemon, and this executable as its worker's `uv`)
  // is copied into the test's folder: the build tree may lie below a folder
  // only its owner may enter (a clone in `mktemp -d`).
  std::vector<std::string> launcher;
  std::string daemon = VELMORA_DAEMON_BIN;
  auto run_env = env();
  if (::geteuid() == 0) {
    for (fs::path up = dir_.parent_path(); !up.empty(); up = up.parent_path()) {
      if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
        GTEST_SKIP() << "user nobody cannot reach this test's folder " << dir_ << ": " << up
                     << " does not let others enter it (set TMPDIR to a folder they may enter)";
      if (up == up.root_path()) break;
    }
    constexpr uid_t kNobody = 65534;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown(dir_.c_str(), kNobody, kNobody), 0);
    // Linked where the file system allows, else copied; root's either way.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const auto& [from, to] : {std::pair<fs::path, fs::path>{VELMORA_DAEMON_BIN, bin / "velmora-daemon"},
                                   {fs::read_symlink("/proc/self/exe"), bin / "uv"}}) {
      std::error_code ec;
      fs::create_hard_link(from, to, ec);
      if (ec) fs::copy_file(from, to);
    }
    daemon = (bin / "velmora-daemon").string();
    run_env["PATH"] = bin.string();
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const fs::path rag = root_ / "rag";
  fs::permissions(rag, fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    fs::path dir;
    ~Restore() { fs::permissions(dir, fs::perms::owner_all); }
  } restore{rag};
  if (launcher.empty()) {
    if (const int fd = ::open(rag.c_str(), O_TMPFILE | O_WRONLY, 0600); fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "this process writes in a folder without write permission";
    }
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
      {"--mcp", "--workspace", id.to_string()}, run_env, input.string(),
      [&](pid_t pid, const velmora::testing::RunResult& so_far) {
        for (int call = answered + 1; call <= 3; ++call)
          if (so_far.out.find("\"id\":" + std::to_string(call) + ",") != std::string::npos ||
              so_far.out.find("\"id\":" + std::to_string(call) + "}") != std::string::npos)
            answered = call;
        if (!sent && answered == 3) {
          ::kill(pid, SIGTERM);
          sent = true;
        }
      },
      launcher, daemon);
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

// Units of `workspace` whose node is not in `store`, and claims of the store
// without a unit: both none for an index that follows its stores.
std::pair<long long, long long> units_against_store(const fs::path& registry, const fs::path& store,
                                                    hc::WorkspaceId workspace) {
  sqlite3* db = nullptr;
  std::pair<long long, long long> out{-1, -1};
  if (sqlite3_open_v2(registry.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, ("ATTACH 'file:" + store.string() + "?mode=ro' AS s").c_str(), nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    const std::string ws = "'" + workspace.to_string() + "'";
    const std::string sql[2] = {
        "SELECT COUNT(*) FROM units u WHERE u.project = " + ws +
            " AND NOT EXISTS (SELECT 1 FROM s.nodes n WHERE n.id = u.native_id)",
        "SELECT COUNT(*) FROM s.nodes n WHERE n.kind = 'velmora.claim.assertion' AND NOT EXISTS "
        "(SELECT 1 FROM units u WHERE u.project = " + ws + " AND u.native_id = n.id)"};
    long long* at[2] = {&out.first, &out.second};
    for (int i = 0; i < 2; ++i) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql[i].c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        *at[i] = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return out;
}

// "Another daemon" for the test below, in a process of its own (this
// executable started as `other-daemon <root> <worker dir> <workspace>
// <dir>`): an engine over the root with the workspace registered and no
// start of its own, authoring claims one after another until <dir>/stop
// appears; before the sixth it creates a workspace, and every second claim
// from then on goes there. Its report, written whole to <dir>/report:
// "during <claims authored before <dir>/started-up appeared>", "locked <claims
// whose store or index was busy past its wait>", "workspace <id>" and
// "failure <text>" (empty when none).
int other_daemon(const std::vector<std::string>& args) {
  const fs::path dir = args[4];
  std::size_t during = 0, locked = 0;
  std::string created, failure;
  {
    auto engine = open_engine_with(EngineOptions{
        .root = args[1], .pdf_worker_path = "velmora-pdf-worker", .ml_worker_dir = args[2]});
    const auto x = hc::WorkspaceId::parse(args[3]);
    if (!engine || !x) {
      failure = engine ? "not a workspace id: " + args[3] : engine.error().flat();
    } else {
      auto opened = hc::open_hypergraph_store(fs::path(args[1]) / "workspaces" / (args[3] + ".sqlite"));
      if (!opened) return 2;
      engine->state->workspace_stores.write()->emplace(*x, std::make_shared<hc::HypergraphStore>(std::move(*opened)));
      (*engine->state->kind_registries.write())[*x] = hc::kind_registry_new();
      EngineHost host(*engine);
      std::optional<hc::WorkspaceId> y;
      for (int i = 0; failure.empty() && !fs::exists(dir / "stop"); ++i) {
        if (i == 5) {
          auto made = create_workspace(*engine);
          if (!made) {
            failure = made.error().message();
            break;
          }
          y = *made;
          created = made->to_string();
        }
        claims::ClaimCreateRequest req;
        req.text = "a claim of the other daemon number " + std::to_string(i);
        auto r = author_claim(host, i % 2 == 1 && y ? *y : *x, req);
        // A store or index busy past its wait fails the call, as it would
        // beside any other daemon; anything else ends the run.
        if (!r && r.error().message().ends_with("database is locked")) {
          ++locked;
        } else if (!r) {
          failure = r.error().message();
        } else if (!fs::exists(dir / "started-up")) {
          ++during;
        }
      }
      close_engine(*engine->state);
    }
  }
  test_support::write_whole(dir / "report", "during " + std::to_string(during) + "\nlocked " + std::to_string(locked) +
                                  "\nworkspace " + created + "\nfailure " + failure + "\n");
  return 0;
}

// Runs before main: as `other-daemon` this process is the other daemon and
// never reaches the tests.
[[maybe_unused]] const bool kServedAsOtherDaemon = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (args.empty() || fs::path(args[0]).filename() != "other-daemon") return false;
  std::_Exit(args.size() == 5 ? other_daemon(args) : 2);
}();

// Another daemon authors claims in the workspace this start re-indexes, and
// creates a workspace and authors there, all while the start runs (its
// worker is slow): the start removes none of their units (the new
// workspace's store is not one that is gone), and afterwards every claim of
// either store has its unit and every unit its node.
TEST_F(StartUpWrites, AnotherDaemonAuthoringAndCreatingAWorkspaceDuringTheStartKeepsItsUnits) {
  const auto x = workspace_of(6000);
  worker_scenario("ok wait=40");
  const fs::path other_worker = dir_ / "other-worker", talk = dir_ / "other";
  fs::create_directories(other_worker);
  fs::create_directories(talk);
  test_support::scripted_worker::write_scenario(other_worker, "ok");
  const fs::path other_bin = dir_ / "other-bin" / "other-daemon";
  fs::create_directories(other_bin.parent_path());
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), other_bin);

  const std::string path = "PATH=" + fake_uv_bin_dir().string() + ":/usr/bin:/bin";
  const std::string home = "HOME=" + dir_.string();
  std::vector<std::string> argv_text{other_bin.string(), root_.string(), other_worker.string(), x.to_string(),
                                     talk.string()};
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_text[] = {path, home, "NO_COLOR=1", "VELMORA_AUTO_UPDATE=off", "VELMORA_LOG=warn"};
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "other.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t other = -1;
  const int spawned = ::posix_spawn(&other, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  ASSERT_GT(other, 0);

  bool up = false;
  auto r = velmora::testing::run_daemon_binary(
      {"--mcp", "--workspace", x.to_string()}, env(), "/dev/null",
      [&](pid_t, const velmora::testing::RunResult& so_far) {
        if (!up && so_far.err.find("re-indexed workspace workspace=" + x.to_string()) != std::string::npos) {
          test_support::write_whole(talk / "started-up", "");
          up = true;
        }
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test_support::write_whole(talk / "stop", "");
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::map<std::string, std::string> report;
  for (const auto& line : test_support::complete_lines(talk / "report")) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    report[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_EQ(report.size(), 4u);
  for (const char* key : {"during", "locked", "workspace", "failure"}) ASSERT_TRUE(report.contains(key)) << key;
  ASSERT_EQ(report["failure"], "");
  const auto y = hc::WorkspaceId::parse(report["workspace"]);
  ASSERT_TRUE(y) << report["workspace"];
  EXPECT_NE(r.err.find("re-indexed workspace workspace=" + x.to_string() + " units="), std::string::npos) << r.err;
  EXPECT_GT(std::stoul(report["during"]), 5u) << r.err;
  // A call whose write was busy stored its claim but not its unit (the next
  // start indexes it); there should be none such here.
  EXPECT_EQ(report["locked"], "0");

  const fs::path registry = root_ / "rag" / "registry.sqlite";
  for (const auto id : {x, *y}) {
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(units_against_store(registry, workspaces() / (id.to_string() + ".sqlite"), id),
              (std::pair<long long, long long>{0, 0}));
  }
  EXPECT_EQ(static_cast<long long>(documents()), registry_rows());
}

}  // namespace
}  // namespace velmora::daemon::engine::testing
