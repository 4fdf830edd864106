#include "velmora_sqlite/connection.hpp"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include "velmora_sqlite/internal/connection_state.hpp"
#include "velmora_sqlite/internal/error_of.hpp"

namespace velmora::sqlite {

namespace {

int open_flags(const OpenOptions& o) {
  int flags = SQLITE_OPEN_NOMUTEX | (o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  // SQLite accepts CREATE only beside READWRITE, so create with read_only gives just NOMUTEX |
  // READONLY.
  if (o.create && !o.read_only) flags |= SQLITE_OPEN_CREATE;
  if (o.uri) flags |= SQLITE_OPEN_URI;
  return flags;
}

// Runs `step` again while it fails because another process holds the file:
// two daemons starting at once both create and convert a WAL file, and
// SQLite answers some of those lock conflicts at once instead of through the
// busy wait (to avoid a deadlock between the two upgrades).
template <class Step>
std::expected<void, Error> retry_while_busy(Step step) {
  // Tested only after a failed step, so a step begun just before the ten seconds end still runs
  // out its own busy wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto done = step();
    if (done || !done.error().is_busy() || std::chrono::steady_clock::now() > deadline) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, Error> set_pragma(Connection& c, const char* name, std::int64_t value) {
  return c.exec("PRAGMA " + std::string(name) + "=" + std::to_string(value));
}

}  // namespace

Connection::Connection() noexcept = default;

Connection::Connection(sqlite3* db, std::unique_ptr<internal::ConnectionState> state)
    : db_(db), state_(std::move(state)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the old handle while state_ is still the one its hook uses; on a self-move this would
    // close the handle being kept.
    close();
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ == nullptr) return;
  // sqlite3_close_v2 can keep the handle alive until its last statement is finalised, while the
  // state may die sooner, so the hook has to go first.
  if (state_->watching) internal::unwatch_commits(db_, *state_);
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags(options), nullptr);
  auto state = std::make_unique<internal::ConnectionState>();
  state->busy_wait = options.busy_wait;
  Connection c(raw, std::move(state));
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its text is copied here before c closes it.
    const Error e = internal::error_of(raw, rc);
    return std::unexpected(Error::not_opened(e.extended_code(), e.message(), path.string()));
  }
  sqlite3_extended_result_codes(raw, 1);
  set_busy_wait(raw, options.busy_wait);
  if (options.wal_upkeep) internal::watch_commits(raw, *c.state_);
  auto ok = std::expected<void, Error>{};
  if (options.journal_size_limit) ok = set_pragma(c, "journal_size_limit", *options.journal_size_limit);
  if (ok && options.mmap_size) ok = set_pragma(c, "mmap_size", *options.mmap_size);
  if (ok && options.journal == Journal::wal) {
    ok = retry_while_busy([&]() -> std::expected<void, Error> {
      auto done = c.exec("PRAGMA journal_mode=WAL");
      // A busy failure here repeats the whole setup from its first statement, including those that
      // already took effect, so setup must tolerate being run twice.
      if (done && !options.setup.empty()) done = c.exec(options.setup);
      return done;
    });
  } else if (ok && !options.setup.empty()) {
    ok = c.exec(options.setup);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return c;
}

std::expected<void, Error> Connection::exec(const char* sql) {
  if (db_ == nullptr) return std::unexpected(Error::closed());
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // exec's text is the connection's message at the failure; it is kept
  // before anything else can change that.
  Error e = err != nullptr ? Error(rc, err, internal::files_of(db_)) : internal::error_of(db_, rc);
  sqlite3_free(err);
  return std::unexpected(std::move(e));
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Read from the state, not the handle: still the opened wait after close(), but zero once moved
// from.
std::chrono::milliseconds Connection::busy_wait() const {
  return state_ ? state_->busy_wait : std::chrono::milliseconds(0);
}

}  // namespace velmora::sqlite
