// Start-up at scale: the time from starting `velmora-daemon --mcp` to its
// `initialize` answer over one stored workspace of 0, 10,000 and 100,000
// units (each claim gives two: its assertion and its evidence span), and the
// peak memory of the largest start. The floor is the same work done plainly:
// SQLite writing the unit rows and Xapian the full-text documents, in one
// transaction each, and one pass of a reply of that size through a pipe into a growing
// buffer, parsed into one float array.
//
// The starts: a first start (no rag/ yet) with a stand-in ML worker that
// answers at once; a restart over the rag/ a start left, as every later
// start of a user is; first starts with a worker of real speed (0.5 ms a
// text over 100,000 units, 4 ms over 10,000), against the worker's own waiting
// plus the floor; and, in starts of their own, the longest time the daemon
// holds the write lock of registry.sqlite or lexical.xapian, seen by a probe
// that tries to take it every 100 µs (the probe slows the daemon, so those
// starts are not timed).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../daemon_child.hpp"
#include "../stored_workspace.hpp"
#include "start_floor.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_common/log.hpp"
#include "velmora_ml/ml_handle.hpp"
#include "velmora_rag/library_sync.hpp"
#include "velmora_rag/unified_index.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::bench::claim_text;
using velmora::bench::pipe_floor;
using velmora::bench::span_text;
using velmora::bench::sqlite_floor;
using velmora::bench::workspace_root;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void row(const std::string& metric, double ours, double peer, const std::string& peer_name, double goal) {
  std::printf(
      "@bench {\"bench\":\"startup\",\"metric\":\"%s\",\"ours\":%.6g,\"peer\":%.6g,\"peer_name\":\"%s\","
      "\"better\":\"lower\"",
      metric.c_str(), ours, peer, peer_name.c_str());
  if (goal > 0) std::printf(",\"goal\":%g", goal);
  std::printf("}\n");
  std::fflush(stdout);
}

struct Start {
  double seconds = 0;
  long hwm_kib = 0;
  bool skipped_reindex = false;
  double longest_lock_ms[2] = {0, 0};  // registry.sqlite, lexical.xapian; with `probe_locks`
};

struct StartOptions {
  bool keep_rag = false;   // a restart over the rag/ an earlier start left
  double ms_per_text = 0;  // the stand-in worker's speed
  bool probe_locks = false;
};

// Tries to take the write lock of each file every 100 µs until `done`, and
// keeps the longest stretch over which it could not.
class LockProbe {
 public:
  explicit LockProbe(fs::path rag) : rag_(std::move(rag)), thread_([this] { run(); }) {}
  void stop(double (&longest_ms)[2]) {
    done_ = true;
    thread_.join();
    longest_ms[0] = longest_ms_[0];
    longest_ms[1] = longest_ms_[1];
  }

 private:
  void run() {
    const fs::path registry = rag_ / "registry.sqlite";
    const fs::path lexical = rag_ / "lexical.xapian";
    sqlite3* db = nullptr;
    Clock::time_point busy_since[2];
    bool busy[2] = {false, false};
    while (!done_) {
      for (int i = 0; i < 2; ++i) {
        bool taken = false;
        if (i == 0) {
          if (db == nullptr) {
            if (!fs::exists(registry)) continue;
            if (sqlite3_open_v2(registry.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
              sqlite3_close(db);
              db = nullptr;
              continue;
            }
          }
          taken = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
          if (taken) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
          if (!fs::exists(lexical / "iamglass")) continue;
          // Opening a writer without waiting takes the lock when it is free
          // and gives it back as the writer goes.
          try {
            Xapian::WritableDatabase writer(lexical.string(), Xapian::DB_OPEN);
            taken = true;
          } catch (const Xapian::DatabaseLockError&) {
            taken = false;
          } catch (const Xapian::Error&) {
            continue;
          }
        }
        const auto now = Clock::now();
        if (!taken && !busy[i]) {
          busy[i] = true;
          busy_since[i] = now;
        } else if (taken && busy[i]) {
          busy[i] = false;
          longest_ms_[i] =
              std::max(longest_ms_[i], std::chrono::duration<double, std::milli>(now - busy_since[i]).count());
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    sqlite3_close(db);
  }

  fs::path rag_;
  std::atomic<bool> done_{false};
  double longest_ms_[2] = {0, 0};
  std::thread thread_;
};

// One start of the daemon over `root`, timed to the initialize answer.
Start start_daemon(const fs::path& root, const StartOptions& opts = {}) {
  if (!opts.keep_rag) fs::remove_all(root / "rag");
  const fs::path log = root / "daemon.log";
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  std::optional<LockProbe> probe;
  if (opts.probe_locks) probe.emplace(root / "rag");
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("BENCH_UV_MS_PER_TEXT", std::to_string(opts.ms_per_text).c_str(), 1);
    // BENCH_STARTUP_DAEMON runs another build of the daemon (an earlier one, to compare).
    const char* daemon =
        std::getenv("BENCH_STARTUP_DAEMON") ? std::getenv("BENCH_STARTUP_DAEMON") : VELMORA_BENCH_DAEMON;
    velmora::bench::exec_bench_daemon(daemon, root, log, in[0], out[1], {in[1], out[0]});
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                           R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})"
                           "\n";
  if (::write(in[1], init.data(), init.size()) != static_cast<ssize_t>(init.size())) std::exit(1);
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  Start s;
  s.seconds = seconds_since(t0);
  s.hwm_kib = velmora::bench::vm_hwm_kib(pid);
  if (probe) probe->stop(s.longest_lock_ms);
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (got.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "no initialize answer: %s\n", got.c_str());
    std::exit(1);
  }
  std::ifstream logged(log);
  std::string l;
  while (std::getline(logged, l))
    if (l.find("re-index failed") != std::string::npos) s.skipped_reindex = true;
  return s;
}

// The library sync of REST mode over `entries` entries, in process, with the
// stand-in worker; the index starts empty, so every entry is embedded.
double library_sync(const fs::path& base, std::size_t entries) {
  const fs::path lib = base / ("library-" + std::to_string(entries));
  if (!fs::exists(lib / "ready")) {
    fs::remove_all(lib);
    fs::create_directories(lib / "entries");
    for (std::size_t i = 0; i < entries; ++i) {
      velmora::cite::Entry e;
      e.key = "entry" + std::to_string(100000 + i);
      e.metadata.title = "A study of the measured effect across cohorts, part " + std::to_string(i);
      e.metadata.authors = {"Doe, Jane", "Roe, Richard"};
      e.metadata.year = 2020;
      if (auto w = velmora::cite::write_entry(lib, e); !w) {
        std::fprintf(stderr, "write entry failed: %s\n", w.error().message().c_str());
        std::exit(1);
      }
    }
    std::ofstream(lib / "ready") << "ok\n";
  }
  const fs::path index_dir = base / "library-index";
  fs::remove_all(index_dir);
  auto index = velmora::rag::open_unified_index(index_dir);
  if (!index) {
    std::fprintf(stderr, "open index: %s\n", index.error().message().c_str());
    std::exit(1);
  }
  velmora::ml::MlHandle ml(base, velmora::common::Command{std::string(VELMORA_BENCH_UV_DIR) + "/uv", {}});
  if (!ml.warm()) std::exit(1);  // started and answering, as after the start-up warm-up
  const auto t0 = Clock::now();
  auto synced = velmora::rag::sync_library_units(*index, ml, lib, {});
  const double s = seconds_since(t0);
  if (!synced || synced->units != entries) {
    std::fprintf(stderr, "library sync failed: %s\n", synced ? "unit count" : synced.error().message().c_str());
    std::exit(1);
  }
  fs::remove_all(index_dir);
  return s;
}

double text_mib(std::size_t n) {
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) text_bytes += (i % 2 == 0 ? claim_text(i / 2) : span_text(i / 2)).size();
  return (static_cast<double>(n) * 384 * sizeof(float) + static_cast<double>(text_bytes)) / 1048576.0;
}

double floor_of(const fs::path& base, std::size_t n, int repeats) {
  double floor = 1e30;
  for (int r = 0; r < repeats; ++r) floor = std::min(floor, sqlite_floor(base / "floor", n) + pipe_floor(n));
  return floor;
}

void fail_on_skipped(const Start& s, const std::string& what) {
  if (!s.skipped_reindex) return;
  std::fprintf(stderr, "%s: the re-index failed (\"re-index failed\" in the daemon's log)\n", what.c_str());
  std::exit(1);
}

}  // namespace

// BENCH_STARTUP_QUICK=1 leaves out the starts with a worker of real speed
// (they take about a minute and a half, nearly all of it the worker's
// waiting). The shorter the waiting, the larger the daemon's own share of
// what the row compares.
int main(int argc, char** argv) {
  const fs::path base = fs::path(VELMORA_BENCH_DATA_DIR) / "startup";
  fs::create_directories(base);
  std::vector<std::size_t> sizes = {0, 10'000, 100'000};
  if (argc > 1) sizes = {0, static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10))};
  const std::size_t largest = sizes.back();
  std::vector<fs::path> roots;
  for (auto n : sizes) roots.push_back(workspace_root(base, n));

  // First starts and restarts with the instant worker, alternated.
  const int repeats = 2;
  std::vector<Start> best(sizes.size());
  Start best_restart;
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const Start s = start_daemon(roots[k]);
      std::printf("first start over %zu units: %.3f s, VmHWM %.1f MiB%s\n", sizes[k], s.seconds, s.hwm_kib / 1024.0,
                  s.skipped_reindex ? " (re-index failed)" : "");
      std::fflush(stdout);
      fail_on_skipped(s, "first start");
      if (r == 0 || s.seconds < best[k].seconds) best[k].seconds = s.seconds;
      best[k].hwm_kib = std::max(best[k].hwm_kib, s.hwm_kib);
    }
    const Start again = start_daemon(roots.back(), {.keep_rag = true});
    std::printf("restart over %zu units: %.3f s, VmHWM %.1f MiB\n", largest, again.seconds, again.hwm_kib / 1024.0);
    fail_on_skipped(again, "restart");
    if (r == 0 || again.seconds < best_restart.seconds) best_restart = again;
  }
  double largest_floor = 0;
  for (std::size_t k = 1; k < sizes.size(); ++k) {
    const std::size_t n = sizes[k];
    const double floor = floor_of(base, n, repeats);
    if (k + 1 == sizes.size()) largest_floor = floor;
    const double ours = best[k].seconds - best[0].seconds;
    std::printf("units %zu: first start minus empty start %.3f s, floor %.3f s\n", n, ours, floor);
    row("start to initialize minus the empty start, " + std::to_string(n) + " units (s)", ours, floor,
        "floor: SQLite rows, Xapian documents, one pipe pass parsed", n >= 100'000 ? 1.5 : 0);
  }
  row("restart over an existing rag/ minus the empty start, " + std::to_string(largest) + " units (s)",
      best_restart.seconds - best[0].seconds, largest_floor,
      "floor: SQLite rows, Xapian documents, one pipe pass parsed", 1.5);
  row("peak memory (VmHWM) of the first start over " + std::to_string(largest) + " units (MiB)",
      best.back().hwm_kib / 1024.0, text_mib(largest), "vectors + texts", 3);

  // The longest write-lock hold, restart and first start. Another daemon's
  // call waits at most this long for the files (its busy timeout is 5 s).
  for (bool keep : {true, false}) {
    const Start probed = start_daemon(roots.back(), {.keep_rag = keep, .probe_locks = true});
    fail_on_skipped(probed, "probed start");
    const std::string which = keep ? "restart" : "first start";
    std::printf("%s over %zu units: longest write-lock hold %.1f ms of registry.sqlite, %.1f ms of lexical.xapian\n",
                which.c_str(), largest, probed.longest_lock_ms[0], probed.longest_lock_ms[1]);
    row("longest write-lock hold of registry.sqlite or lexical.xapian during a " + which + ", " +
            std::to_string(largest) + " units (ms)",
        std::max(probed.longest_lock_ms[0], probed.longest_lock_ms[1]), 5000, "the 5 s busy timeout", 0.1);
  }

  if (!std::getenv("BENCH_STARTUP_QUICK")) {
    // A worker of real speed: the daemon's own share must stay near the
    // floor on top of the worker's waiting, and the re-index must succeed.
    struct Slow {
      std::size_t units;
      double ms_per_text;
    };
    for (const Slow slow : {Slow{100'000, 0.5}, Slow{10'000, 4.0}}) {
      const fs::path root = workspace_root(base, slow.units);
      const Start s = start_daemon(root, {.ms_per_text = slow.ms_per_text});
      fail_on_skipped(s, "start with a slow worker");
      const double waiting = static_cast<double>(slow.units) * slow.ms_per_text / 1000.0;
      const double floor = slow.units == largest ? largest_floor : floor_of(base, slow.units, repeats);
      const double ours = s.seconds - best[0].seconds;
      std::printf("first start over %zu units at %g ms a text: %.3f s; worker's waiting %.1f s, floor %.3f s\n",
                  slow.units, slow.ms_per_text, ours, waiting, floor);
      char metric[160];
      std::snprintf(metric, sizeof metric, "start minus the empty start, %zu units, worker at %g ms a text (s)",
                    slow.units, slow.ms_per_text);
      row(metric, ours, waiting + floor, "the worker's waiting + the floor", 1.1);
    }
  }

  const std::size_t entries = 10'000;
  double ours = 1e30, floor = 1e30;
  for (int r = 0; r < repeats; ++r) {
    ours = std::min(ours, library_sync(base, entries));
    floor = std::min(floor, sqlite_floor(base / "floor", entries) + pipe_floor(entries));
  }
  std::printf("library sync of %zu entries: %.3f s, floor %.3f s\n", entries, ours, floor);
  row("REST-mode library sync, 10000 entries (s)", ours, floor,
      "floor: SQLite rows, Xapian documents, one pipe pass parsed", 0);

  return 0;
}
