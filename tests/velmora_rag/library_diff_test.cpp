/*
 * Compares lists of library drafts with one fixed set of three registry rows, without opening an
 * index. The diff sorts the work into units to write, ids to remove and ids whose stored unit is
 * being overwritten. A draft counts as unchanged only when its row has the same content hash and
 * the callback says the stores still hold the unit.
 */
#include "velmora_rag/library_diff.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace ragtest {
namespace {

using rag::Corpus;

TEST(LibraryDiff, SortsDraftsIntoUnchangedChangedStaleAndReplaced) {
  auto entry = [](const char* key, const char* text, std::uint32_t ord = 0, const char* kind = "entry") {
    return rag::new_unit_draft(Corpus::Library, std::nullopt, kind, key, ord, text);
  };
  const auto same = entry("a2020", "Same title A");
  const auto edited_old = entry("b2021", "Old title");
  const auto edited_new = entry("b2021", "New title");
  const auto fresh = entry("c2022", "Fresh");
  const auto gone = entry("z1999", "Gone");
  // The row for b2021 carries the old title's hash, which is how the new title is noticed.
  const std::vector<rag::RegistryKeyRow> rows = {
      {same.native_id, 0, rag::unit_id(same), same.content_sha},
      {edited_old.native_id, 0, rag::unit_id(edited_old), edited_old.content_sha},
      {gone.native_id, 0, rag::unit_id(gone), gone.content_sha},
  };
  const auto all_held = [](std::uint64_t) { return true; };
  const std::vector<rag::UnitDraft> drafts = {same, edited_new, fresh};
  auto diff = rag::diff_library_units(drafts, rows, all_held);
  // Changed units keep the order of the drafts. The fresh entry has no row, so it is written but
  // not listed as replaced.
  ASSERT_EQ(diff.changed.size(), 2u);
  EXPECT_EQ(diff.changed[0].draft, edited_new);
  EXPECT_EQ(diff.changed[0].id, rag::unit_id(edited_new));
  EXPECT_EQ(diff.changed[1].draft, fresh);
  EXPECT_EQ(diff.stale, std::vector<std::uint64_t>{rag::unit_id(gone)});
  EXPECT_EQ(diff.replaced, std::vector<std::uint64_t>{rag::unit_id(edited_new)});

  // An entry that turned into PDF windows: window 0 replaces under its own
  // id, the old entry row is neither stale nor replaced.
  const auto chunk0 = entry("b2021", "window zero", 0, "pdf_chunk");
  // Window 1 has no row of its own, so it is new and missing from replaced.
  const auto chunk1 = entry("b2021", "window one", 1, "pdf_chunk");
  const std::vector<rag::UnitDraft> chunked = {same, chunk0, chunk1};
  auto diff2 = rag::diff_library_units(chunked, rows, all_held);
  ASSERT_EQ(diff2.changed.size(), 2u);
  EXPECT_EQ(diff2.replaced, std::vector<std::uint64_t>{rag::unit_id(chunk0)});
  EXPECT_EQ(diff2.stale, std::vector<std::uint64_t>{rag::unit_id(gone)});

  // With no drafts all three rows are stale; the diff itself does not guard against emptying the
  // library.
  EXPECT_TRUE(rag::diff_library_units({}, rows, all_held).changed.empty());
  EXPECT_EQ(rag::diff_library_units({}, rows, all_held).stale.size(), 3u);

  // An unchanged row whose unit a store lost is written again under its id.
  const auto lost = rag::unit_id(same);
  // The hash still matches, so the callback alone makes this unit count as changed.
  auto diff3 = rag::diff_library_units(drafts, rows, [&](std::uint64_t id) { return id != lost; });
  ASSERT_EQ(diff3.changed.size(), 3u);
  EXPECT_EQ(diff3.changed[0].draft, same);
  EXPECT_EQ(diff3.replaced, (std::vector<std::uint64_t>{lost, rag::unit_id(edited_new)}));
  EXPECT_EQ(diff3.stale, std::vector<std::uint64_t>{rag::unit_id(gone)});
}

}  // namespace
}  // namespace ragtest
