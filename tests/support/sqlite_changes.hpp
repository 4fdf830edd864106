#pragma once
// The ways another program changes a SQLite database the daemon keeps
// something of, between two of its calls: each row is the steps of a
// writer process (tests/velmora_compose/fixtures/sqlite_writer.cpp) with
// "{write}" standing for the SQL that writes the new content. `setup` puts
// the file in the mode the row starts from, before the first call; a row
// whose steps end in "hold" keeps the writer's connection open across the
// next call. Every step must succeed: the daemon never stands in the way of
// the program that writes the file (a journal mode switched while it runs,
// a checkpoint, a VACUUM).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velmora::test_support {

struct SqliteChange {
  std::string_view name;
  std::vector<std::string> setup;
  std::vector<std::string> steps;
};

[[nodiscard]] inline std::span<const SqliteChange> sqlite_changes() {
  static const std::vector<SqliteChange> rows = {
      {"rollback journal, the writer closed", {"check:PRAGMA journal_mode=DELETE=delete"}, {"sql:{write}"}},
      {"rollback journal, the writer still open", {"check:PRAGMA journal_mode=DELETE=delete"},
       {"sql:{write}", "hold"}},
      {"WAL, the writer closed (checkpointed as it closes)", {"check:PRAGMA journal_mode=WAL=wal"}, {"sql:{write}"}},
      {"WAL, the writer still open (the commit only in the -wal)", {"check:PRAGMA journal_mode=WAL=wal"},
       {"sql:{write}", "hold"}},
      {"WAL, checkpointed by the writer, still open", {"check:PRAGMA journal_mode=WAL=wal"},
       {"sql:{write}", "check:PRAGMA wal_checkpoint(TRUNCATE)=0", "hold"}},
      {"VACUUM after the write", {"check:PRAGMA journal_mode=DELETE=delete"}, {"sql:{write}", "sql:VACUUM"}},
      {"switched to WAL by another program, then written", {"check:PRAGMA journal_mode=DELETE=delete"},
       {"check:PRAGMA journal_mode=WAL=wal", "sql:{write}", "hold"}},
      {"switched from WAL to the rollback journal by another program, then written",
       {"check:PRAGMA journal_mode=WAL=wal"}, {"check:PRAGMA journal_mode=DELETE=delete", "sql:{write}"}},
  };
  return rows;
}

// One run of the writer program over `db`.
class SqliteWriter {
 public:
  SqliteWriter(const std::filesystem::path& program, const std::filesystem::path& db, std::vector<std::string> steps,
               std::string_view write_sql = {}) {
    for (auto& s : steps)
      if (auto at = s.find("{write}"); at != std::string::npos) s.replace(at, 7, write_sql);
    holds_ = !steps.empty() && steps.back() == "hold";
    std::vector<std::string> args = {program.string(), db.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Its steps are done once it says it holds, or once it has exited.
    if (holds_) {
      std::string said;
      char c = 0;
      while (::read(from_, &c, 1) == 1 && c != '\n') said.push_back(c);
      if (said != "holding") holds_ = false;
    }
    if (!holds_) (void)finish();
  }
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;
  ~SqliteWriter() { (void)finish(); }

  // Lets a holding writer close, and gives its exit status (0: every step
  // succeeded). A writer that does not hold has exited when constructed.
  int finish() {
    if (pid_ <= 0) return status_;
    if (to_ >= 0) {
      if (holds_) (void)!::write(to_, "\n", 1);
      ::close(to_);
      to_ = -1;
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(from_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool holds_ = false;
  int status_ = -1;
};

}  // namespace velmora::test_support
