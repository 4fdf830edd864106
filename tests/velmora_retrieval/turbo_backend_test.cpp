/*
 * Exercises TurboBackend through adds, removals, plain and filtered searches, saves and copies of
 * stored codes. The indexes are filled from seeded vectors, so a run can be repeated. Results are
 * compared with exact dot products, with a second index or run fed the same data in another way,
 * or with fixed text and bytes. Tests of refused adds also check that the index still holds just
 * what it held before.
 */
#include "velmora_retrieval/turbo_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_retrieval/test_vectors.hpp"

namespace velmora::retrieval {
namespace {

using testing::unit_vectors;

// Ids start at first and step by 7, so an id is not its slot number and a mix-up of the two shows.
// With the default start, position 17 gets 1000 + 17 * 7 = 1119.
std::vector<std::uint64_t> seq_ids(std::size_t n, std::uint64_t first = 1000) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i * 7;
  return ids;
}

// Returns a view into data, not a copy, so data must outlive it and must not be resized while it
// is in use.
std::span<const float> row(const std::vector<float>& data, std::size_t i, std::size_t dim = kDenseDim) {
  return std::span<const float>(data).subspan(i * dim, dim);
}

TEST(TurboBackend, EmptyIndexFindsNothingAndSavesHeaderOnly) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  EXPECT_EQ(b.dim(), 384u);
  EXPECT_EQ(b.len(), 0u);
  EXPECT_TRUE(b.is_empty());
  auto q = unit_vectors(1, kDenseDim, 1);
  EXPECT_TRUE(b.search(q, 10).ids.empty());
  const test_support::TempDir dir("turbo-empty");
  ASSERT_TRUE(b.save(dir / "e.tvim"));
  auto bytes = common::read_file(dir / "e.tvim");
  ASSERT_TRUE(bytes);
  // The length is passed explicitly because the literal contains zero bytes; without it the string
  // would end at the first of them.
  const std::string want("TVIM\x03\x04\x80\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 18);
  EXPECT_EQ(*bytes, want);
}

TEST(TurboBackend, SavesReplaceTheFileAndLeaveNothingBeside) {
  test_support::TempDir dir("turbo-save");
  TurboBackend b(kDenseDim, kDenseBitWidth);
  ASSERT_TRUE(b.add(std::vector<std::uint64_t>{1, 2}, testing::unit_vectors(2, kDenseDim, 5)));
  ASSERT_TRUE(b.save(dir / "unified.tvim"));
  ASSERT_TRUE(b.save(dir / "unified.tvim"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"unified.tvim"});
  EXPECT_TRUE(TurboBackend::load(dir / "unified.tvim").has_value());
}

// Each row starts from an index holding id 42 and makes one add that must be refused with an exact
// message and kind.
TEST(TurboBackend, AddRefusesBadBatchesAndChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ids;
    std::size_t floats;
    std::size_t bad_at;  // float index to spoil, or npos
    float bad;
    std::string text;
    TurboError::Kind kind;
    std::size_t also_bad_at = std::string::npos;  // a later float spoiled the same way
  };
  const std::size_t none = std::string::npos;
  // A bad float's index is vector * 384 + coordinate, so 700 * 384 + 5 must be reported as vector
  // 700, coord 5.
  std::vector<Row> rows = {
      {"short vector", {1}, 383, none, 0, "tvim add: vector buffer length 383 not a multiple of dim 384",
       TurboError::Kind::Message},
      {"id count", {1, 2, 3}, 768, none, 0, "tvim add: expected 2 ids, got 3", TurboError::Kind::Message},
      {"repeat in batch", {5, 5}, 768, none, 0, "id 5 already present", TurboError::Kind::AlreadyPresent},
      {"already stored", {8, 42}, 768, none, 0, "id 42 already present", TurboError::Kind::AlreadyPresent},
      {"NaN", {1, 2}, 768, 384 + 7, nan,
       "tvim add: invalid input value at vector 1, coord 7: NaN (must be finite and |value| < 1e16 to avoid f32 "
       "norm overflow)",
       TurboError::Kind::Message},
      {"infinity", {1}, 384, 3, -inf,
       "tvim add: invalid input value at vector 0, coord 3: -inf (must be finite and |value| < 1e16 to avoid f32 "
       "norm overflow)",
       TurboError::Kind::Message},
      {"too large", {1}, 384, 0, 1e16f,
       "tvim add: invalid input value at vector 0, coord 0: 10000000000000000 (must be finite and |value| < 1e16 "
       "to avoid f32 norm overflow)",
       TurboError::Kind::Message},
      // Long batches are checked in runs, some at once: the first bad float
      // still wins over a later one in another run.
      {"first of two in a long batch", seq_ids(1000), 1000 * 384, 700 * 384 + 5, -1e17f,
       "tvim add: invalid input value at vector 700, coord 5: -100000000000000000 (must be finite and |value| < "
       "1e16 to avoid f32 norm overflow)",
       TurboError::Kind::Message, 900 * 384},
      {"last float of a long batch", seq_ids(1000), 1000 * 384, 1000 * 384 - 1, nan,
       "tvim add: invalid input value at vector 999, coord 383: NaN (must be finite and |value| < 1e16 to avoid f32 "
       "norm overflow)",
       TurboError::Kind::Message},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TurboBackend b(kDenseDim, kDenseBitWidth);
    auto stored = unit_vectors(1, kDenseDim, 9);
    ASSERT_TRUE(b.add(std::vector<std::uint64_t>{42}, stored));
    // The row count is rounded up and the buffer then cut to length: 383 floats need (383 + 383) /
    // 384 = 1 row, shortened by one float.
    auto data = unit_vectors((r.floats + kDenseDim - 1) / kDenseDim, kDenseDim, 3);
    data.resize(r.floats);
    if (r.bad_at != none) data[r.bad_at] = r.bad;
    if (r.also_bad_at != none) data[r.also_bad_at] = r.bad;
    auto res = b.add(r.ids, data);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), r.text);
    EXPECT_EQ(res.error().kind(), r.kind);
    // A refused add is all or nothing. In the "already stored" row, id 8 is new and comes before
    // the clash on 42, yet it must not stay behind.
    EXPECT_EQ(b.len(), 1u);
    EXPECT_EQ(b.slot_ids(), std::vector<std::uint64_t>{42});
  }
  // The largest magnitudes below the bound are accepted.
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(2, kDenseDim, 4);
  // nextafter towards zero gives the largest float under 1e16f. The bound is strict: 1e16f itself
  // is refused in the table above.
  data[1] = std::nextafter(1e16f, 0.0f);
  data[kDenseDim + 2] = -std::nextafter(1e16f, 0.0f);
  EXPECT_TRUE(b.add(std::vector<std::uint64_t>{1, 2}, data));
}

TEST(TurboBackend, EmptyBatchSucceeds) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  EXPECT_TRUE(b.add({}, {}));
  EXPECT_TRUE(b.is_empty());
}

TEST(TurboBackend, RemoveMovesTheLastSlotIntoTheHole) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(3, kDenseDim, 5);
  ASSERT_TRUE(b.add(std::vector<std::uint64_t>{10, 11, 12}, data));
  // The slots hold 10, 11, 12. Removing 10 moves 12 from slot 2 to slot 0 and gives 12, 11, so a
  // slot number remembered from before a removal may now mean another vector.
  EXPECT_TRUE(b.remove(10));
  // Removing an id that is no longer there returns false and leaves the index as it is.
  EXPECT_FALSE(b.remove(10));
  EXPECT_FALSE(b.contains(10));
  EXPECT_TRUE(b.contains(12));
  EXPECT_EQ(b.slot_ids(), (std::vector<std::uint64_t>{12, 11}));
  // The moved vector keeps its codes: it is still its own best match.
  auto hit = b.search(row(data, 2), 1);
  ASSERT_EQ(hit.ids.size(), 1u);
  EXPECT_EQ(hit.ids[0], 12u);
  // The codes only approximate the vector, so its score against itself is near 1 rather than
  // exactly 1.
  EXPECT_NEAR(hit.scores[0], 1.0f, 0.01f);
}

TEST(TurboBackend, SearchReturnsMinOfKAndLenBestFirst) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(40, kDenseDim, 6);
  auto ids = seq_ids(40);
  ASSERT_TRUE(b.add(ids, data));
  auto q = unit_vectors(1, kDenseDim, 77);
  EXPECT_TRUE(b.search(q, 0).ids.empty());
  auto all = b.search(q, 1000);
  ASSERT_EQ(all.ids.size(), 40u);
  // A set drops repeats, so 40 entries prove that no id came back twice.
  EXPECT_EQ(std::set<std::uint64_t>(all.ids.begin(), all.ids.end()).size(), 40u);
  // Best first means ascending when read backwards; equal neighbouring scores are allowed.
  EXPECT_TRUE(std::is_sorted(all.scores.rbegin(), all.scores.rend()));
  auto five = b.search(q, 5);
  ASSERT_EQ(five.ids.size(), 5u);
  // A smaller k must give the start of the full ranking, not merely five good matches.
  EXPECT_TRUE(std::equal(five.ids.begin(), five.ids.end(), all.ids.begin()));
  // A query of the wrong length or with a NaN finds nothing instead of reading past the codes.
  EXPECT_TRUE(b.search(std::vector<float>(383, 0.1f), 5).ids.empty());
  auto bad = q;
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(b.search(bad, 5).ids.empty());
}

TEST(TurboBackend, ScoresEstimateTheCosine) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(200, kDenseDim, 8);
  ASSERT_TRUE(b.add(seq_ids(200), data));
  // Vectors of any length score by direction.
  std::vector<float> scaled(row(data, 17).begin(), row(data, 17).end());
  for (float& v : scaled) v *= 250.0f;
  auto self = b.search(scaled, 1);
  ASSERT_EQ(self.ids.size(), 1u);
  EXPECT_EQ(self.ids[0], seq_ids(200)[17]);
  EXPECT_NEAR(self.scores[0], 1.0f, 0.01f);
  auto q = unit_vectors(1, kDenseDim, 99);
  auto res = b.search(q, 200);
  double err = 0;
  for (std::size_t i = 0; i < res.ids.size(); ++i) {
    // Inverts seq_ids to find the row behind an id: (1119 - 1000) / 7 = 17.
    std::size_t r = (res.ids[i] - 1000) / 7;
    err += std::fabs(res.scores[i] - testing::dot(row(data, r), q));
  }
  // The bound is on the mean absolute error over the 200 results, so a single score may be further
  // off.
  EXPECT_LT(err / 200, 0.01);
}

TEST(TurboBackend, FilteredSearchKeepsToTheDistinctAllowedIds) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(300, kDenseDim, 10);
  auto ids = seq_ids(300);
  ASSERT_TRUE(b.add(ids, data));
  auto q = unit_vectors(1, kDenseDim, 11);
  // Six entries but four usable ids: ids[3] appears twice, and 999999 lies beyond the last stored
  // id, 1000 + 299 * 7 = 3093. That is why k = 10 below yields 4 results.
  std::vector<std::uint64_t> allow = {ids[3], ids[250], ids[3], 999999, ids[77], ids[299]};
  struct Row {
    std::size_t k, want;
  };
  for (Row r : {Row{2, 2}, Row{4, 4}, Row{10, 4}}) {
    SCOPED_TRACE(r.k);
    auto res = b.search_filtered(q, r.k, allow);
    ASSERT_EQ(res.ids.size(), r.want);
    for (auto id : res.ids) EXPECT_NE(std::find(allow.begin(), allow.end(), id), allow.end());
    EXPECT_EQ(std::set<std::uint64_t>(res.ids.begin(), res.ids.end()).size(), r.want);
  }
  // An empty allowlist allows nothing; it does not mean that the filter is off.
  EXPECT_TRUE(b.search_filtered(q, 5, {}).ids.empty());
  EXPECT_TRUE(b.search_filtered(q, 5, std::vector<std::uint64_t>{1, 2}).ids.empty());
  // The filtered ranking is the full ranking restricted to the allowlist.
  auto full = b.search(q, 300);
  std::vector<std::uint64_t> expect;
  // Walking the full result keeps its rank order, so the comparison below covers the order of the
  // filtered ids as well as their membership.
  for (auto id : full.ids)
    if (std::find(allow.begin(), allow.end(), id) != allow.end()) expect.push_back(id);
  EXPECT_EQ(b.search_filtered(q, 10, allow).ids, expect);
}

// One large batch is coded in parallel tiles, single vectors one by one: both
// must store the same codes and scales, so the saved files are equal byte for
// byte (the ids are the same, in the same order).
TEST(TurboBackend, ParallelBatchStoresWhatSingleAddsStore) {
  const std::size_t n = 1000;
  auto data = unit_vectors(n, kDenseDim, 77);
  // A zero vector has no direction to normalise. Both paths must accept it and store the same
  // bytes for it.
  for (std::size_t j = 0; j < kDenseDim; ++j) data[5 * kDenseDim + j] = 0;  // a zero vector
  const auto ids = seq_ids(n);
  TurboBackend batch(kDenseDim, kDenseBitWidth), single(kDenseDim, kDenseBitWidth);
  ASSERT_TRUE(batch.add(ids, data));
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(single.add(std::span(ids).subspan(i, 1), row(data, i)));
  const test_support::TempDir dir("turbo-batch");
  ASSERT_TRUE(batch.save(dir / "batch.tvim"));
  ASSERT_TRUE(single.save(dir / "single.tvim"));
  auto a = common::read_file(dir / "batch.tvim");
  auto b = common::read_file(dir / "single.tvim");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Recall@10 against exact float cosine over seeded random unit vectors, on
// the multi-threaded path. Random directions in 384 dimensions are the hard
// case (the 10th and 11th neighbours lie very close); a broken quantiser or
// a mixed-up code layout drops far below the floor.
TEST(TurboBackend, RecallAgainstExactCosine) {
  const std::size_t n = 30000, nq = 100, k = 10;
  TurboBackend b(kDenseDim, kDenseBitWidth);
  auto data = unit_vectors(n, kDenseDim, 2024);
  std::vector<std::uint64_t> ids(n);
  // Ids equal row numbers here, so the rows from exact_top can be compared with the returned ids
  // directly.
  std::iota(ids.begin(), ids.end(), 0);
  ASSERT_TRUE(b.add(ids, data));
  // The queries use another seed than the data, so they are fresh directions and not stored
  // vectors.
  auto queries = unit_vectors(nq, kDenseDim, 4048);
  std::size_t hits = 0, self_hits = 0;
  for (std::size_t qi = 0; qi < nq; ++qi) {
    auto q = row(queries, qi);
    auto truth = testing::exact_top(data, kDenseDim, q, k);
    auto got = b.search(q, k);
    ASSERT_EQ(got.ids.size(), k);
    // Each true neighbour adds one hit when the search found it. The maximum is 100 * 10 = 1000,
    // and the floor of 0.70 asks for 700.
    for (auto t : truth) hits += std::count(got.ids.begin(), got.ids.end(), t);
    // Queries with stored rows 0, 37, 74 up to 3663, each of which must find itself first. at(0)
    // throws on an empty result instead of reading past its end.
    self_hits += b.search(row(data, qi * 37), 1).ids.at(0) == qi * 37;
  }
  const double recall = double(hits) / double(nq * k);
  std::printf("recall@10 over %zu random unit vectors: %.3f\n", n, recall);
  EXPECT_GE(recall, 0.70);
  EXPECT_EQ(self_hits, nq);
}

TEST(TurboBackend, ConcurrentSearchesAgreeWithSerialOnes) {
  TurboBackend b(kDenseDim, kDenseBitWidth);
  const std::size_t n = 40000;
  auto data = unit_vectors(n, kDenseDim, 31);
  ASSERT_TRUE(b.add(seq_ids(n), data));
  auto queries = unit_vectors(16, kDenseDim, 32);
  // The serial answers come first and serve as the reference for the threaded run.
  std::vector<SearchResult> serial;
  for (std::size_t i = 0; i < 16; ++i) serial.push_back(b.search(row(queries, i), 20));
  // Sized before the threads start, so each thread writes to elements of its own and the vector
  // never reallocates under them.
  std::vector<SearchResult> parallel(16);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes queries t, t + 4, t + 8 and t + 12, so no two threads write the same
      // element and no lock is needed for the results.
      for (std::size_t i = t; i < 16; i += 4) parallel[i] = b.search(row(queries, i), 20);
    });
  // The joins must come before the comparison, which reads what the threads wrote.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parallel[i].ids, serial[i].ids);
    // Exact float equality is intended: running searches side by side must not change even the
    // last bit of a score.
    EXPECT_EQ(parallel[i].scores, serial[i].scores);
  }
}

TEST(TurboBackend, OtherBitWidthsStoreAndFindVectors) {
  for (std::uint8_t bits : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE(int(bits));
    TurboBackend b(kDenseDim, bits);
    auto data = unit_vectors(50, kDenseDim, 40 + bits);
    ASSERT_TRUE(b.add(seq_ids(50), data));
    EXPECT_EQ(b.bit_width(), bits);
    for (std::size_t i : {0u, 31u, 49u}) {
      auto hit = b.search(row(data, i), 1);
      ASSERT_EQ(hit.ids.size(), 1u);
      // Even with 1 bit per coordinate the stored vector must win, because random directions in
      // 384 dimensions are nearly at right angles and the rivals score far lower.
      EXPECT_EQ(hit.ids[0], seq_ids(50)[i]);
    }
  }
}

// A vector copied as the index holds it (its codes and scale) scores in
// another index exactly as in its own, whatever slot it had there: every
// score and id of a search over the copies equals the source's, at the
// system's width and another, with slots moved by removals and across
// block boundaries.
TEST(TurboBackend, StoredFormsScoreInAnotherIndexExactlyAsInTheirOwn) {
  for (std::uint8_t bits : {std::uint8_t{4}, std::uint8_t{3}}) {
    SCOPED_TRACE(int(bits));
    TurboBackend source(kDenseDim, bits);
    auto data = unit_vectors(70, kDenseDim, 90 + bits);
    const auto ids = seq_ids(70);
    ASSERT_TRUE(source.add(ids, data));
    // Each removal moves the last slot into the hole: the vectors from slots 69, 68 and 67 end up
    // in slots 0, 17 and 33, which leaves 67 vectors, three of them away from where they were
    // added.
    for (std::size_t i : {0u, 17u, 33u}) ASSERT_TRUE(source.remove(ids[i]));
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (i != 0 && i != 17 && i != 33) kept.push_back(ids[i]);
    // In another order than the source's slots.
    std::reverse(kept.begin(), kept.end());
    // The forms come back to back in the order of the ids asked for, not in slot order, so the
    // same id list must go with them into add_stored.
    auto forms = source.stored_forms(kept);
    ASSERT_TRUE(forms);
    ASSERT_EQ(forms->size(), kept.size() * source.stored_bytes());
    // One form is the packed codes plus a 4-byte scale: 384 / 8 * 4 + 4 = 196 bytes at 4 bits, 148
    // at 3 bits.
    EXPECT_EQ(source.stored_bytes(), kDenseDim / 8 * bits + 4);

    TurboBackend copy(kDenseDim, bits);
    ASSERT_TRUE(copy.add_stored(kept, *forms));
    EXPECT_EQ(copy.len(), kept.size());
    // Reading the forms back from the copy gives the same bytes, so copying again loses nothing.
    EXPECT_EQ(copy.stored_forms(kept), forms);
    const std::vector<std::uint64_t> allow(kept.begin(), kept.begin() + 20);
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      auto q = unit_vectors(1, kDenseDim, 700 + seed);
      auto a = source.search(q, kept.size()), b = copy.search(q, kept.size());
      // The loop below indexes both results with one counter, so their sizes must match first.
      ASSERT_EQ(a.ids.size(), b.ids.size());
      // Equal scores may sit in either order (ties go by slot).
      std::map<std::uint64_t, float> score_a, score_b;
      for (std::size_t i = 0; i < a.ids.size(); ++i) {
        score_a[a.ids[i]] = a.scores[i];
        score_b[b.ids[i]] = b.scores[i];
      }
      EXPECT_EQ(score_a, score_b);
      // The score lists are sorted, so they must match position by position even where tied ids
      // changed places.
      EXPECT_EQ(a.scores, b.scores);
      auto fa = source.search_filtered(q, 5, allow), fb = copy.search_filtered(q, 5, allow);
      EXPECT_EQ(fa.scores, fb.scores);
      EXPECT_EQ(fa.ids, fb.ids);
    }
    EXPECT_FALSE(source.stored_forms(std::vector<std::uint64_t>{ids[0]})) << "a removed id has no stored form";
  }
}

TEST(TurboBackend, AddStoredRefusesBadFormsAndChangesNothing) {
  TurboBackend source(kDenseDim, kDenseBitWidth);
  ASSERT_TRUE(source.add(std::vector<std::uint64_t>{1, 2}, unit_vectors(2, kDenseDim, 8)));
  const auto forms = *source.stored_forms(std::vector<std::uint64_t>{1, 2});
  const std::size_t per = source.stored_bytes();
  // Returns a copy of the two forms with the second one's scale replaced. The scale is the last 4
  // bytes of a form, here at offset 2 * 196 - 4 = 388. memcpy is used because a byte buffer need
  // not be aligned for a float.
  auto with_scale = [&](float scale) {
    auto f = forms;
    std::memcpy(f.data() + 2 * per - 4, &scale, 4);
    return f;
  };
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ids;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Two forms make 392 bytes. Cutting one byte leaves 391, which is refused, and so are 392 bytes
  // for a single id: the length must be 196 times the number of ids, not just a multiple of 196.
  const Row rows[] = {
      {"a byte short", {7, 8}, std::vector<std::uint8_t>(forms.begin(), forms.end() - 1),
       "tvim add: stored vector bytes 391 not 196 per id"},
      {"one id for two forms", {7}, forms, "tvim add: stored vector bytes 392 not 196 per id"},
      {"a scale that is not a number", {7, 8}, with_scale(std::numeric_limits<float>::quiet_NaN()),
       "tvim add: stored vector 1 has no finite scale"},
      {"an infinite scale", {7, 8}, with_scale(std::numeric_limits<float>::infinity()),
       "tvim add: stored vector 1 has no finite scale"},
      {"an id stored already", {7, 5}, forms, "id 5 already present"},
      {"an id twice", {7, 7}, forms, "id 7 already present"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TurboBackend b(kDenseDim, kDenseBitWidth);
    // Id 5 is stored beforehand to provide the clash for the row that adds 7 and 5.
    ASSERT_TRUE(b.add(std::vector<std::uint64_t>{5}, unit_vectors(1, kDenseDim, 9)));
    auto added = b.add_stored(r.ids, r.bytes);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), r.text);
    EXPECT_EQ(b.len(), 1u);
    // Id 7 comes first in each row, so its absence shows that nothing was added before the fault
    // in a later id or form was found.
    EXPECT_FALSE(b.contains(7));
  }
}

}  // namespace
}  // namespace velmora::retrieval
