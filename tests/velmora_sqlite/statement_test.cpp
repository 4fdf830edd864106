// Binds and columns: what is bound is what is stored, copied or not, and a
// column reads back as what its storage class holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sqlite_fixture.hpp"

namespace velmora::sqlite {
namespace {

class StatementTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    run("CREATE TABLE t(a, b)");
  }
};

TEST_F(StatementTest, BoundValuesAreStoredAsGiven) {
  auto insert = Statement::prepare(db_, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  {
    // A copied text outlives its source; a static one is read at the step.
    std::string copied = "copied";
    std::string borrowed = "borrowed";
    ASSERT_TRUE(insert->bind_text(1, copied));
    ASSERT_TRUE(insert->bind_static_text(2, borrowed));
    copied = "changed";
    ASSERT_TRUE(insert->run());
  }
  insert->reset();
  ASSERT_TRUE(insert->bind_text(1, std::string_view()));  // '' and not NULL, whatever the view points at
  ASSERT_TRUE(insert->bind_optional_text(2, std::nullopt));
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->bind_int64(1, -7));
  ASSERT_TRUE(insert->bind_optional_text(2, std::string("x")));
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->run());  // reset unbinds: NULL, NULL

  auto rows = Statement::prepare(db_, "SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  struct Want {
    Type a, b;
    std::optional<std::string> a_text, b_text;
  } want[] = {
      {Type::text, Type::text, "copied", "borrowed"},
      {Type::text, Type::null, "", std::nullopt},
      {Type::integer, Type::text, std::nullopt, "x"},
      {Type::null, Type::null, std::nullopt, std::nullopt},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->column_type(0), w.a);
    EXPECT_EQ(rows->column_type(1), w.b);
    EXPECT_EQ(rows->text(0), w.a_text);
    EXPECT_EQ(rows->text(1), w.b_text);
  }
  EXPECT_FALSE(rows->step().value_or(true));
}

TEST_F(StatementTest, ComparisonsLookAtTheStorageClass) {
  run("INSERT INTO t VALUES ('7', 7)");
  auto st = Statement::prepare(db_, "SELECT a, b FROM t");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_TRUE(st->text_is(0, "7"));
  EXPECT_FALSE(st->integer_is(0, 7));
  EXPECT_TRUE(st->integer_is(1, 7));
  EXPECT_FALSE(st->text_is(1, "7"));
}

TEST_F(StatementTest, AParameterOutOfRangeIsRefused) {
  auto st = Statement::prepare(db_, "SELECT ?1");
  ASSERT_TRUE(st);
  auto bound = st->bind_int64(2, 1);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "column index out of range");
}

}  // namespace
}  // namespace velmora::sqlite
