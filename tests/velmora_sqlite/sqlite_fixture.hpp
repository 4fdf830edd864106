#pragma once
// One connection to a fresh file, and verbs to look at it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "velmora_sqlite/connection.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::sqlite::testing {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(file_, options_);
    ASSERT_TRUE(c) << c.error().message();
    db_ = std::move(*c);
  }

  // Runs `sql`, failing the test when it fails.
  void run(const std::string& sql) {
    auto ok = db_.exec(sql);
    ASSERT_TRUE(ok) << sql << ": " << ok.error().message();
  }
  // The one integer `sql` gives on `db`.
  std::int64_t number(const std::string& sql, Connection* db = nullptr) {
    auto st = Statement::prepare(db != nullptr ? *db : db_, sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->column_int64(0) : -1;
  }
  Connection another(OpenOptions options = {}) {
    auto c = Connection::open(file_, options);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Connection();
  }

  test_support::TempDir dir_{"sqlite"};
  std::filesystem::path file_ = dir_ / "test.sqlite";
  OpenOptions options_;
  Connection db_;
};

}  // namespace velmora::sqlite::testing
