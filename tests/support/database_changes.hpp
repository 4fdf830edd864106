#pragma once
// The ways a sibling program changes a SQLite database the daemon keeps
// something of, between two of its calls, through SQLite itself: each row
// runs the sqlite3 shell (a process of its own) on `db` with `write`, the
// SQL that brings the new content, in the journal mode the row names, and
// checks that the shell's own operation (a journal mode switch, a VACUUM, a
// checkpoint) succeeded while the daemon runs. The file-level changes (cp,
// dd, rename, truncate, ...) are in file_changes.hpp.
//
// A row may leave its writer's connection open (`writer`, closed when the
// change goes): the next call then runs beside it, its commits still in the
// -wal in WAL mode.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

extern char** environ;

namespace velmora::test_support {

// A sqlite3 shell on `db`, on pipes, its connection open until it goes.
class SqliteShell {
 public:
  explicit SqliteShell(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string path = db.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), const_cast<char*>(path.c_str()), nullptr};
    const int rc = ::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start sqlite3");
  }
  ~SqliteShell() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  SqliteShell(const SqliteShell&) = delete;
  SqliteShell& operator=(const SqliteShell&) = delete;

  // Runs `sql` (statements and dot-commands) and gives what the shell
  // printed for it, errors included.
  std::string run(std::string_view sql) {
    static constexpr std::string_view kDone = "-- done --\n";
    std::string text(sql);
    text += "\n.print '";
    text += kDone.substr(0, kDone.size() - 1);
    text += "'\n";
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(to_, text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("sqlite3 closed its input");
      at += static_cast<std::size_t>(n);
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got.ends_with(kDone)) {
      pollfd p{from_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0)
        throw std::runtime_error("sqlite3 gave no answer: " + got);
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("sqlite3 ended: " + got);
      got.append(buf, static_cast<std::size_t>(n));
    }
    got.resize(got.size() - kDone.size());
    return got;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

struct DatabaseChangeDone {
  std::unique_ptr<SqliteShell> writer;  // a writer whose connection stays open, if any
  std::string failure;                  // what the shell printed when its operation failed
};

struct DatabaseChange {
  std::string_view name;
  bool wal;  // the journal mode of the database before the change
  DatabaseChangeDone (*apply)(const std::filesystem::path& db, std::string_view write);
};

namespace database_changes_detail {

// The shell's text when it is not `expected`.
inline std::string unless(const std::string& got, std::string_view expected) {
  return got == expected ? std::string() : got;
}

inline DatabaseChangeDone written(const std::filesystem::path& db, std::string_view write) {
  SqliteShell shell(db);
  return {nullptr, unless(shell.run(std::string(".timeout 5000\n") + std::string(write)), "")};
}

// Its commits stay in the -wal in WAL mode: nothing checkpoints them.
inline DatabaseChangeDone written_writer_open(const std::filesystem::path& db, std::string_view write) {
  auto shell = std::make_unique<SqliteShell>(db);
  std::string failure =
      unless(shell->run(std::string(".timeout 5000\nPRAGMA wal_autocheckpoint=0;\n") + std::string(write)), "0\n");
  return {std::move(shell), std::move(failure)};
}

// Another shell checkpoints what the open writer committed to the -wal,
// and truncates the log: it must meet no reader in its way.
inline DatabaseChangeDone checkpointed(const std::filesystem::path& db, std::string_view write) {
  auto done = written_writer_open(db, write);
  SqliteShell other(db);
  if (done.failure.empty()) done.failure = unless(other.run("PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  return done;
}

inline DatabaseChangeDone switched_to_rollback(const std::filesystem::path& db, std::string_view write) {
  SqliteShell shell(db);
  std::string failure = unless(shell.run(std::string(".timeout 5000\n") + std::string(write)), "");
  // No busy wait: a connection left open anywhere makes this fail at once.
  if (failure.empty()) failure = unless(shell.run(".timeout 0\nPRAGMA journal_mode=DELETE;"), "delete\n");
  return {nullptr, std::move(failure)};
}

inline DatabaseChangeDone switched_to_wal(const std::filesystem::path& db, std::string_view write) {
  SqliteShell shell(db);
  std::string failure = unless(shell.run(std::string(".timeout 5000\n") + std::string(write)), "");
  if (failure.empty()) failure = unless(shell.run(".timeout 0\nPRAGMA journal_mode=WAL;"), "wal\n");
  return {nullptr, std::move(failure)};
}

inline DatabaseChangeDone vacuumed(const std::filesystem::path& db, std::string_view write) {
  SqliteShell shell(db);
  std::string failure = unless(shell.run(std::string(".timeout 5000\n") + std::string(write)), "");
  if (failure.empty()) failure = unless(shell.run(".timeout 0\nVACUUM;"), "");
  return {nullptr, std::move(failure)};
}

}  // namespace database_changes_detail

// Every change, in one table.
[[nodiscard]] inline std::span<const DatabaseChange> database_changes() {
  namespace d = database_changes_detail;
  static const DatabaseChange rows[] = {
      {"sqlite3 writes, rollback journal, writer closed", false, d::written},
      {"sqlite3 writes, rollback journal, writer kept open", false, d::written_writer_open},
      {"sqlite3 writes, WAL, writer closed", true, d::written},
      {"sqlite3 writes, WAL, writer kept open", true, d::written_writer_open},
      {"sqlite3 writes, WAL, another sqlite3 checkpoints beside the open writer", true, d::checkpointed},
      {"sqlite3 writes, then switches the journal from WAL to rollback", true, d::switched_to_rollback},
      {"sqlite3 writes, then switches the journal from rollback to WAL", false, d::switched_to_wal},
      {"sqlite3 writes, then VACUUMs", false, d::vacuumed},
      {"sqlite3 writes, then VACUUMs in WAL", true, d::vacuumed},
  };
  return rows;
}

}  // namespace velmora::test_support
