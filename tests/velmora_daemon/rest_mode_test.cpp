// The REST mode as the built executable runs it against a temporary root
// and library: what it syncs into the unified index, what it logs on the
// way, and the refusal it ends with.
#include "support/temp_dir.hpp"
#include "support/whole_files.hpp"
#include "velmora_daemon/rest_mode.hpp"

#include <gtest/gtest.h>
#include <xapian.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>

#include "run_binary.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_platform/testing_env.hpp"
#include "velmora_rag/unified_index.hpp"

namespace velmora::daemon {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

const std::string kRefusal =
    "Error: the Velmora daemon REST server (Unix-domain socket) is not supported on Windows in this build; use --mcp "
    "(MCP over stdio)\n";

// An ML worker stand-in started as `uv`: answers warm, and embed_text with
// one vector per text, and counts the texts it was asked to embed (the
// start's model check apart, in checked.log).
// With a file "hold" beside it, it never answers an embedding but the check.
const std::string kFakeUv = R"(#!/usr/bin/python3
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
log = os.path.join(here, "embedded.log")
for line in sys.stdin:
    req = json.loads(line)
    if req["method"] == "warm":
        body = {"id": req["id"], "result": {"warmed_ms": 1}}
    elif req["method"] == "embed_text":
        texts = req["params"]["texts"]
        check = texts == [")" + std::string(rag::kModelCheckText) + R"("]
        with open(os.path.join(here, "checked.log") if check else log, "a") as f:
            f.write("%d\n" % len(texts))
        while os.path.exists(os.path.join(here, "hold")) and not check:
            time.sleep(0.05)
        vectors = [[1.0 if i == len(t) % 384 else 0.0 for i in range(384)] for t in texts]
        body = {"id": req["id"], "result": {"embeddings": vectors, "model": "fake-minilm", "dim": 384}}
    else:
        body = {"id": req["id"], "error": {"code": -1, "message": "unknown method"}}
    sys.stdout.write(json.dumps(body) + "\n")
    sys.stdout.flush()
)";

std::vector<std::string> column(const fs::path& db_file, const char* sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class RestModeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    std::ofstream(bin_dir() / "uv") << kFakeUv;
    fs::permissions(bin_dir() / "uv", fs::perms::owner_all);
  }
  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path root() const { return dir_ / "root"; }
  fs::path library() const { return dir_ / "library"; }
  fs::path registry() const { return root() / "rag" / "registry.sqlite"; }

  // Auto-update off and a Zotero base on a closed port: nothing leaves the
  // machine.
  Env env(const Env& extra = {}) const {
    Env e{{"VELMORA_ROOT", root().string()},  {"VELMORA_LIBRARY", library().string()},
          {"HOME", (dir_ / "home").string()}, {"NO_COLOR", "1"},
          {"PATH", bin_dir().string()},       {"VELMORA_ML_WORKER_CRATE", (dir_ / "ml").string()},
          {"VELMORA_AUTO_UPDATE", "off"},     {"ZOTERO_BASE_URL", "http://127.0.0.1:9"}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  testing::RunResult run(const Env& extra = {}, std::vector<std::string> args = {}) const {
    if (args.empty()) args = {"--socket", (dir_ / "run" / "deep" / "s.sock").string()};
    return testing::run_daemon_binary(args, env(extra));
  }

  void put(const std::string& key, std::string title, std::vector<std::string> authors, bool with_pdf = false) {
    ASSERT_TRUE(cite::open_library(library()));
    cite::Entry e;
    e.key = key;
    e.metadata.title = std::move(title);
    e.metadata.authors = std::move(authors);
    if (with_pdf) {
      e.pdf.present = true;
      e.pdf.path = library() / "pdfs" / (key + ".pdf");
      std::ofstream(*e.pdf.path) << "%PDF-1.4 not really\n";
    }
    auto w = cite::write_entry(library(), e);
    ASSERT_TRUE(w) << w.error().message();
  }
  std::vector<std::string> library_units() const {
    return column(registry(),
                  "SELECT native_id || '|' || kind || '|' || ord || '|' || excerpt FROM units WHERE corpus = 'library' "
                  "ORDER BY native_id, ord");
  }
  // Whether a process runs the stand-in worker of this test.
  bool worker_running() const {
    const std::string uv = (bin_dir() / "uv").string();
    for (const auto& p : fs::directory_iterator("/proc")) {
      std::string cmdline = common::read_file(p.path() / "cmdline").value_or("");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(uv) != std::string::npos && common::read_file(p.path() / "stat").value_or("").find(") Z") ==
                                                       std::string::npos)
        return true;
    }
    return false;
  }
  std::vector<std::string> embedded() const { return test_support::complete_lines(bin_dir() / "embedded.log"); }

  test_support::TempDir dir_{"rest"};
};

// Each of `lines` appears in `out`, in this order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& l : lines) {
    const auto at = out.find(l, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << out;
    from = at + l.size();
  }
}

TEST_F(RestModeBinary, SyncsTheLibraryThenRefusesToServe) {
  put("smith2020", "Deep Results", {"Smith, A", "Jones, B"});
  put("doe2019", "Linked Paper", {}, /*with_pdf=*/true);
  put("broken", "Soon Unreadable", {"Roe, R"});

  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kRefusal);
  // The index files were closed on the way out: no log outlives the run
  // (looked at before this test's own reads open the files again).
  EXPECT_FALSE(fs::exists(root() / "rag" / "registry.sqlite-wal"));
  EXPECT_FALSE(fs::exists(root() / "rag" / "lexical.fts5"));
  const fs::path socket = dir_ / "run" / "deep" / "s.sock";
  expect_in_order(
      r.out,
      {" INFO velmora_daemon: rehydrated workspaces from disk n=0 path=\"" + (root() / "workspaces").string() + "\"\n",
       " INFO velmora_daemon: synced citation library entries=3 units=3\n",
       " INFO velmora_daemon: velmora-daemon listening (REST over Unix socket) socket=\"" + socket.string() + "\"\n"});
  EXPECT_EQ(r.out.find("Zotero"), std::string::npos);  // no poll interval, no loop
  // The folder is made; the socket itself never is.
  EXPECT_TRUE(fs::is_directory(socket.parent_path()));
  EXPECT_FALSE(fs::exists(socket));
  // One entry unit each, the linked PDF's text not read.
  EXPECT_EQ(library_units(),
            (std::vector<std::string>{"broken|entry|0|Soon Unreadable Roe, R", "doe2019|entry|0|Linked Paper",
                                      "smith2020|entry|0|Deep Results Smith, A and Jones, B"}));
  EXPECT_EQ(embedded(), std::vector<std::string>{"3"});
  EXPECT_TRUE(fs::exists(root() / "rag" / "unified.tvim"));

  // Second start: one entry no longer reads, one changed, one is gone. The
  // unreadable one keeps its unit.
  std::ofstream(library() / "entries" / "broken.toml", std::ios::trunc) << "not = [toml";
  put("smith2020", "Deeper Results", {"Smith, A"});
  fs::remove(library() / "entries" / "doe2019.toml");
  r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kRefusal);
  expect_in_order(r.out, {" WARN velmora_daemon::engine: library unit build failed; skipping key=broken error=",
                          " INFO velmora_daemon: synced citation library entries=2 units=1\n",
                          "velmora-daemon listening (REST over Unix socket)"});
  EXPECT_EQ(library_units(), (std::vector<std::string>{"broken|entry|0|Soon Unreadable Roe, R",
                                                       "smith2020|entry|0|Deeper Results Smith, A"}));
  EXPECT_EQ(embedded(), (std::vector<std::string>{"3", "1"}));
}

// The number of vectors a `.tvim` file holds (its header's count).
std::uint32_t tvim_vectors(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[14] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return UINT32_MAX;
  return std::uint32_t(head[10]) | std::uint32_t(head[11]) << 8 | std::uint32_t(head[12]) << 16 |
         std::uint32_t(head[13]) << 24;
}

// A user deletes index files, as after a damaged `unified.tvim` stopped the
// daemon: the next start's library sync writes every unit again, with its
// vector (read from the registry's vector rows when only the vector file
// went), and the one after that embeds nothing.
TEST_F(RestModeBinary, OneStartRebuildsDeletedIndexFiles) {
  struct Row {
    const char* name;
    std::vector<const char*> deleted;
    std::vector<std::string> embedded;  // texts per embed call over the three starts
  };
  const Row rows[] = {
      {"intact", {}, {"2"}},
      {"vectors", {"unified.tvim"}, {"2"}},
      {"full text", {"lexical.xapian"}, {"2", "2"}},
      {"vectors and full text", {"unified.tvim", "lexical.xapian"}, {"2", "2"}},
  };
  const fs::path rag = root() / "rag";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root());
    fs::remove_all(library());
    fs::remove(bin_dir() / "embedded.log");
    put("smith2020", "Deep Results", {"Smith, A"});
    put("doe2019", "Other Work", {"Doe, J"});
    EXPECT_EQ(run().err, kRefusal);
    for (const char* f : row.deleted) ASSERT_GT(fs::remove_all(rag / f), 0u) << f;

    for (int start = 0; start < 2; ++start) {
      auto r = run();
      EXPECT_EQ(r.err, kRefusal);
      EXPECT_NE(r.out.find(" INFO velmora_daemon: synced citation library entries=2 units=2\n"), std::string::npos)
          << r.out;
      EXPECT_EQ(library_units().size(), 2u);
      EXPECT_EQ(tvim_vectors(rag / "unified.tvim"), 2u);
      EXPECT_EQ(Xapian::Database((rag / "lexical.xapian").string()).get_termfreq("Clibrary"), 2u);
    }
    EXPECT_EQ(embedded(), row.embedded);
  }
}

TEST_F(RestModeBinary, DefaultSocketLibraryUnderHomeAndTheZoteroLoop) {
  // VELMORA_LIBRARY unset: the sync reads <HOME>/.velmora/library, not the
  // library under the root that the Zotero loop uses.
  Env extra{{"VELMORA_ZOTERO_POLL_SECS", "+30"}};
  Env e = env(extra);
  e.erase("VELMORA_LIBRARY");
  auto r = testing::run_daemon_binary({}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kRefusal);
  expect_in_order(r.out, {" INFO velmora_daemon: synced citation library entries=0 units=0\n",
                          " INFO velmora_daemon: starting background Zotero sync loop secs=30\n",
                          " INFO velmora_daemon: velmora-daemon listening (REST over Unix socket) socket=\"" +
                              (root() / "daemon.sock").string() + "\"\n"});
  EXPECT_TRUE(fs::is_directory(dir_ / "home" / ".velmora" / "library" / "entries"));
  EXPECT_FALSE(fs::exists(root() / "daemon.sock"));
}

TEST_F(RestModeBinary, FailuresOnTheWay) {
  put("a", "Title A", {});
  std::ofstream(dir_ / "plain-file") << "x";
  struct Row {
    const char* name;
    Env extra;
    std::string err_starts;
    std::vector<std::string> logged;  // in order; the listening line only where named
  };
  const Row rows[] = {
      {"no ML worker: the sync fails and the mode goes on",
       {{"PATH", (dir_ / "nowhere").string()}},
       kRefusal,
       {" WARN velmora_daemon: library sync failed; continuing error=retrieval: invariant: ",
        "velmora-daemon listening (REST over Unix socket)"}},
      {"library below a plain file",
       {{"VELMORA_LIBRARY", (dir_ / "plain-file" / "lib").string()}},
       kRefusal,
       {" INFO velmora_daemon::engine: no citation library to sync error=library I/O error: ",
        " INFO velmora_daemon: synced citation library entries=0 units=0\n",
        "velmora-daemon listening (REST over Unix socket)"}},
      {"engine cannot be opened", {{"VELMORA_ROOT", (dir_ / "plain-file" / "root").string()}}, "Error: ", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.extra);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(row.err_starts)) << r.err;
    expect_in_order(r.out, row.logged);
    if (row.logged.empty()) {
      EXPECT_NE(r.err, kRefusal);
      EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    }
  }
}

// A signal while the library sync waits for its embeddings: the sync stops,
// which is no failure, nothing is served and the process ends well.
TEST_F(RestModeBinary, ASignalDuringTheLibrarySyncStopsIt) {
  put("a", "Title A", {"Author, A"});
  std::ofstream(bin_dir() / "hold") << "";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(bin_dir() / "embedded.log");
    bool sent = false;
    auto r = testing::run_daemon_binary({"--socket", (dir_ / "s.sock").string()}, env(), "/dev/null",
                                        [&](pid_t pid, const testing::RunResult&) {
                                          if (!sent && fs::exists(bin_dir() / "embedded.log")) {
                                            ::kill(pid, sig);
                                            sent = true;
                                          }
                                        });
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_in_order(r.out, {" INFO velmora_daemon: ending on a signal",
                            " INFO velmora_daemon: library sync stopped; the next start syncs the rest\n"});
    EXPECT_EQ(r.out.find("library sync failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Nothing is left running: the worker held in its embedding is gone too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(worker_running());
  }
}

}  // namespace
}  // namespace velmora::daemon
