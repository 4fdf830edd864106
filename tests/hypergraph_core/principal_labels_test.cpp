// Speaker labels in the store: one principal per label, whichever of two
// stores on the file (two daemons) introduces it first, and a stored row
// that does not read as a principal is an error, never a new principal.
#include <latch>
#include <thread>

#include "store_fixture.hpp"

namespace hgtest {
namespace {

using Kind = hc::HypergraphError::Kind;

TEST_F(StoreTest, TwoStoresOnOneFileShareANewLabelsPrincipal) {
  auto other = hc::HypergraphStore::open(path_);
  ASSERT_TRUE(other) << other.error().message();
  std::latch start(2);
  std::expected<hc::PrincipalId, hc::HypergraphError> mine = std::unexpected(hc::HypergraphError::storage("unset"));
  auto theirs = mine;
  {
    std::jthread a([&] {
      start.arrive_and_wait();
      mine = store().principal_for_label("shared");
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      theirs = other->principal_for_label("shared");
    });
  }
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM principal_labels"), 1);
}

TEST_F(StoreTest, AStoredLabelThatDoesNotReadIsAnError) {
  const auto stored = hc::PrincipalId::mint();
  struct Row {
    const char* label;
    std::string principal_sql;
    std::optional<Kind> error;
    std::string message;
  } rows[] = {
      {"kept", "'" + stored.to_string() + "'", std::nullopt, ""},
      {"short", "'01ARZ3NDEKTSV4RRFFQ69G5FA'", Kind::InvalidUlid, "invalid ULID: invalid length"},
      {"blob", "X'00'", Kind::Storage, "storage error: principal label row missing after insert"},
  };
  // The table comes with the store's first label.
  ASSERT_TRUE(store().principal_for_label("first"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(raw_exec("INSERT INTO principal_labels (label, principal_id) VALUES ('" + std::string(row.label) +
                       "', " + row.principal_sql + ")"),
              "");
    auto got = store().principal_for_label(row.label);
    if (!row.error) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, stored);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *row.error);
    EXPECT_EQ(got.error().message(), row.message);
  }
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM principal_labels"), 4);
}

}  // namespace
}  // namespace hgtest
