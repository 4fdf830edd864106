#pragma once
// Reading many rows of a file another process writes, a part at a time, so
// no statement or snapshot is held for the whole list: in WAL mode another
// daemon's checkpoint never waits behind it, in rollback mode its writes
// never wait long for the file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/statement.hpp"
#include "velmora_sqlite/transaction.hpp"

namespace velmora::sqlite {

// Rows read per statement (each_part) or per read transaction
// (rows_that_differ) when a list of the file's rows is read whole.
inline constexpr std::size_t kRowsPerRead = 1024;

// Every row of `st` read a part at a time, each part a statement (and a
// snapshot) of its own: ?1 is the first key of the part and ?2 its size,
// and the statement gives its rows by ascending key, the key an INTEGER in
// column 0; `bind_rest(st)` binds any further parameters for each part
// (a reset clears them). `on_row(st)` is called for each row; `on_part()`,
// after each part, may end the reading by answering false. Stops at a part
// that comes back short, or at the largest key. SQLite's error of a bind or
// a step.
template <class OnRow, class OnPart, class BindRest>
[[nodiscard]] std::expected<void, Error> each_part(Statement& st, std::size_t part, OnRow on_row, OnPart on_part,
                                                   BindRest bind_rest) {
  for (std::int64_t next = std::numeric_limits<std::int64_t>::min();;) {
    st.reset();
    if (auto ok = st.bind_int64(1, next); !ok) return ok;
    if (auto ok = st.bind_int64(2, static_cast<std::int64_t>(part)); !ok) return ok;
    if (auto ok = bind_rest(st); !ok) return ok;
    std::size_t n = 0;
    std::int64_t last = next;
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      ++n;
      last = st.column_int64(0);
      on_row(st);
    }
    st.reset();
    if (!on_part() || n < part || last == std::numeric_limits<std::int64_t>::max()) return {};
    next = last + 1;
  }
}

template <class OnRow, class OnPart>
[[nodiscard]] std::expected<void, Error> each_part(Statement& st, std::size_t part, OnRow on_row, OnPart on_part) {
  return each_part(st, part, std::move(on_row), std::move(on_part),
                   [](Statement&) { return std::expected<void, Error>{}; });
}

// The indexes in [0, count) whose stored row is absent or differs: `select`
// reads one row by ?1 = key_of(i), and same(stmt, i) compares it. A failed
// read fails the whole comparison, so busy never reads as changed or absent.
// Outside a transaction of `db`, the reads go in read transactions of
// kRowsPerRead rows each: each row is compared on its own, and another
// daemon's checkpoint never waits behind a snapshot held for the whole list.
template <class KeyOf, class Same>
[[nodiscard]] std::expected<std::vector<std::size_t>, Error> rows_that_differ(Connection& db, std::string_view select,
                                                                              std::size_t count, KeyOf key_of,
                                                                              Same same) {
  std::vector<std::size_t> changed;
  const bool own_transactions = !db.in_transaction();
  // Before the statement, so the statement is finalised before the end.
  std::optional<ReadTransaction> read;
  auto st = Statement::prepare(db, select);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < count; ++i) {
    if (own_transactions && i % kRowsPerRead == 0) {
      st->reset();
      read.reset();
      auto begun = ReadTransaction::begin(db);
      if (!begun) return std::unexpected(std::move(begun.error()));
      read.emplace(std::move(*begun));
    }
    st->reset();
    if (auto ok = st->bind_int64(1, key_of(i)); !ok) return std::unexpected(std::move(ok.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !same(*st, i)) changed.push_back(i);
  }
  st->reset();
  return changed;
}

}  // namespace velmora::sqlite
