/*
 * Exercises the dense vector index through the two files it keeps beside a base path, a vector
 * file and a JSON id map. A search finds vector ids first and turns them into node names through
 * the map, so the tests damage, remove or hand-write one file and check what the other still
 * yields. Inserts change only the open index; a save writes the vectors and then the map. The
 * later tests pin the id derivation and the map's text form, then hold a read-only snapshot to the
 * answers of an index opened over the same files.
 */
#include "velmora_retrieval/dense_index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_retrieval/test_vectors.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::retrieval {
namespace {

class DenseIndexTest : public ::testing::Test {
 protected:

  DenseIndex open() {
    auto idx = open_dense_index(base_);
    EXPECT_TRUE(idx) << idx.error().message();
    return std::move(*idx);
  }
  // One seed gives one fixed vector, so a test inserts with a seed and later searches with the
  // same seed to meet that very vector again.
  static std::vector<float> vec(std::uint64_t seed) { return testing::unit_vectors(1, kDenseDim, seed); }
  static void insert(DenseIndex& idx, std::string_view node, std::uint64_t seed) {
    // The assertion inside this helper returns from the helper only: the calling test is marked
    // failed but runs on.
    auto ok = dense_insert(idx, node, vec(seed));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  static void save(DenseIndex& idx) {
    auto ok = save_dense_index(idx);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  static std::vector<DenseHit> search(const DenseIndex& idx, std::uint64_t seed, std::size_t k = 10) {
    auto hits = dense_search(idx, vec(seed), k);
    EXPECT_TRUE(hits) << hits.error().message();
    // A failed search is recorded and then reads as no hits, so callers check the size before they
    // look at hits[0].
    return hits.value_or(std::vector<DenseHit>{});
  }
  std::filesystem::path tvim() const { return dir_ / "code_dense.tvim"; }
  std::filesystem::path idmap() const { return dir_ / "code_dense.idmap.json"; }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next open reads it. Binary mode and std::string keep NUL bytes and line ends as given.
  void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Must stay declared above base_, whose initialiser uses it; members are built in declaration
  // order.
  test_support::TempDir dir_{"dense"};
  std::filesystem::path base_ = dir_ / "code_dense.sqlite";
};

TEST_F(DenseIndexTest, MissingFilesGiveAnEmptyIndexThatWritesNothing) {
  {
    auto idx = open();
    EXPECT_EQ(idx.vector_path(), tvim());
    EXPECT_EQ(idx.id_map_path(), idmap());
    EXPECT_TRUE(search(idx, 1).empty());
    save(idx);
  }
  // Counts the directory's entries: saving an index that never held a vector must create neither
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 0);
}

TEST_F(DenseIndexTest, InsertsPersistWhenSavedAndAreFoundAgain) {
  const std::vector<std::string> nodes = {"01HZA", "01HZB", "01HZC"};
  {
    auto idx = open();
    for (std::size_t i = 0; i < nodes.size(); ++i) insert(idx, nodes[i], 100 + i);
    save(idx);
  }
  // No id is taken yet, so each node gets its salt 0 candidate. The file must equal the encoding
  // of exactly these pairs, byte for byte.
  std::map<std::uint64_t, std::string> expect;
  for (const auto& n : nodes) expect[node_id_candidate(n, 0)] = n;
  EXPECT_EQ(common::read_file(idmap()).value(), encode_id_map(expect));
  EXPECT_EQ(common::read_file(idmap()).value().find_first_of(" \n"), std::string::npos);
  // Loads the vector file without the index, so the count of 3 comes from what was saved and not
  // from the map.
  auto backend = TurboBackend::load(tvim());
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->len(), 3u);

  auto idx = open();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Asking for 3 of 3 vectors returns them all, so the check that matters is which comes first.
    // A unit vector scored against itself gives 1, with 0.01 left for an inexact score.
    auto hits = search(idx, 100 + i, 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].node_id, nodes[i]);
    EXPECT_NEAR(hits[0].score, 1.0f, 0.01f);
  }
}

TEST_F(DenseIndexTest, OnlyASaveWritesAndItReportsWhatFailed) {
  {
    auto idx = open();
    insert(idx, "01HZA", 1);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 0) << "dropping an index saves nothing";

  auto idx = open();
  insert(idx, "01HZA", 1);
  // A directory standing at the map's path makes that write fail while the vector path stays free,
  // so the failure falls on the second step of the save.
  std::filesystem::create_directories(idmap() / "in-the-way");
  auto failed = save_dense_index(idx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RetrievalError::Kind::Io);
  EXPECT_EQ(failed.error().message(), "io: " + idmap().string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::exists(tvim())) << "the vectors go first";

  // Now the vector path is the blocked one. Both results of the first attempt are cleared, so an
  // id map found afterwards could only come from this save.
  std::filesystem::remove_all(idmap());
  std::filesystem::remove(tvim());
  std::filesystem::create_directories(tvim() / "in-the-way");
  failed = save_dense_index(idx);  // a failed save leaves the index to be saved again
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io: " + tvim().string() + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(idmap())) << "no id map without its vectors";

  std::filesystem::remove_all(tvim());
  // The same index object, filled once before two failed saves, must still write everything; the
  // fresh open below reads it back from disk.
  save(idx);
  EXPECT_EQ(search(open(), 1).size(), 1u);
}

TEST_F(DenseIndexTest, ReinsertReplacesTheVectorUnderTheSameId) {
  auto idx = open();
  insert(idx, "01HZA", 1);
  // The id comes from the node's name, so seed 2 takes the place of seed 1. Had the second insert
  // been given a new id, the length would be 2.
  insert(idx, "01HZA", 2);
  EXPECT_EQ(idx.len(), 1u);
  auto hits = search(idx, 2);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 1.0f, 0.01f);
}

TEST_F(DenseIndexTest, LostIdMapHidesVectorsUntilNodesAreInsertedAgain) {
  {
    auto idx = open();
    insert(idx, "01HZA", 1);
    insert(idx, "01HZB", 2);
    save(idx);
  }
  std::filesystem::remove(idmap());
  auto idx = open();
  // Both vectors are still counted, but with no map their ids have no node names, and a search
  // leaves out such hits.
  EXPECT_EQ(idx.len(), 2u);
  EXPECT_TRUE(search(idx, 1).empty());
  insert(idx, "01HZA", 3);  // same derived id: replaces, does not add
  EXPECT_EQ(idx.len(), 2u);
  // One hit from two vectors: 01HZA has its name back, while 01HZB stays hidden until it too is
  // inserted again.
  auto hits = search(idx, 3);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node_id, "01HZA");
}

TEST_F(DenseIndexTest, MalformedIdMapsAreTreatedAsEmpty) {
  // In turn: a name that is not a number, a value that is not a string, an array, text after the
  // object, and no JSON at all. None may fail the open, and the index must still take an insert.
  for (const char* text : {R"({"x":"01HZA"})", R"({"1":5})", R"([1])", R"({"1":"a"} x)", "not json"}) {
    SCOPED_TRACE(text);
    write(idmap(), text);
    auto idx = open();
    insert(idx, "01HZA", 1);
    EXPECT_EQ(search(idx, 1).size(), 1u);
  }
}

TEST_F(DenseIndexTest, SaltSkipsAnIdHeldByAnotherNode) {
  // The map gives 01HZA's first candidate to 01HZB, which has no vector here; an entry in the map
  // is enough to hold an id.
  const std::uint64_t taken = node_id_candidate("01HZA", 0);
  write(idmap(), "{ \"" + std::to_string(taken) + "\" : \"01HZB\" }");
  {
    auto idx = open();
    insert(idx, "01HZA", 1);
    save(idx);
  }
  // 01HZA moves on to its salt 1 candidate, and the save keeps 01HZB's entry although nothing was
  // inserted for it.
  std::map<std::uint64_t, std::string> expect = {{taken, "01HZB"}, {node_id_candidate("01HZA", 1), "01HZA"}};
  EXPECT_EQ(common::read_file(idmap()).value(), encode_id_map(expect));
}

// The numbers are written out because ids live in saved files: under another derivation a
// re-insert would miss the node's old vector instead of replacing it.
TEST(DenseIndexIds, CandidatesAreLittleEndianSha256Prefixes) {
  EXPECT_EQ(node_id_candidate("", 0), 15794028255413092319ULL);
  EXPECT_EQ(node_id_candidate("01HZXAMPLE", 0), 16124715612659504325ULL);
  EXPECT_EQ(node_id_candidate("01HZXAMPLE", 1), 124361698070611329ULL);
}

TEST_F(DenseIndexTest, DimensionAndValueErrors) {
  auto idx = open();
  // One value short here and one too many below, so a query and an insert are both held to exactly
  // 384.
  auto q = dense_search(idx, std::vector<float>(383, 0.1f), 5);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "invariant: query dim mismatch: expected 384, got 383");
  auto e = dense_insert(idx, "01HZA", std::vector<float>(385, 0.1f));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invariant: embedding dim mismatch: expected 384, got 385");
  EXPECT_EQ(e.error().kind(), RetrievalError::Kind::Invariant);

  // A bad replacement is refused before the old vector goes.
  insert(idx, "01HZA", 1);
  auto bad = vec(2);
  // The error names this place: vector 0 is the only one passed, and coord 7 is the index set
  // here.
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  auto r = dense_insert(idx, "01HZA", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invariant: tvim add: invalid input value at vector 0, coord 7: NaN (must be finite and |value| < "
            "1e16 to avoid f32 norm overflow)");
  EXPECT_EQ(search(idx, 1).size(), 1u);
}

// Unlike a malformed id map, which counts as empty, a vector file that cannot be read stops the
// open.
TEST_F(DenseIndexTest, MalformedVectorFileFailsTheOpen) {
  write(tvim(), "TVIX and more");
  auto idx = open_dense_index(base_);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "invariant: not a TVIM file: wrong magic");
}

TEST_F(DenseIndexTest, AVectorFileOfAnotherDimensionFailsTheOpen) {
  // Built with the backend directly, so the file is well formed and only its dimension, 16 against
  // 384, can be the reason for the refusal.
  TurboBackend other(16, kDenseBitWidth);
  ASSERT_TRUE(other.add(std::vector<std::uint64_t>{1}, testing::unit_vectors(1, 16, 3)));
  ASSERT_TRUE(other.save(tvim()));
  auto idx = open_dense_index(base_);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "invariant: invalid .tvim dim 16: this index holds 384");
}

TEST_F(DenseIndexTest, NodeIdentifiersNeedingEscapesRoundTrip) {
  const std::string odd = "a\"b\nc\\d\x01\x1f";
  {
    auto idx = open();
    insert(idx, odd, 1);
    save(idx);
  }
  EXPECT_EQ(common::read_file(idmap()).value(),
            "{\"" + std::to_string(node_id_candidate(odd, 0)) + "\":\"a\\\"b\\nc\\\\d\\u0001\\u001f\"}");
  auto idx = open();
  auto hits = search(idx, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node_id, odd);
}

TEST(IdMapText, DecodeAcceptsJsonOfTheRightShapeOnly) {
  struct Row {
    const char* text;
    bool ok;
    std::size_t members;
  };
  // A name must be a whole unsigned 64-bit decimal: 18446744073709551615 is the largest and
  // passes, one more fails, as do a sign and an empty name. Leading zeros are allowed, so "007"
  // counts as 7.
  for (Row r : {Row{"{}", true, 0}, Row{" { \"12\" : \"n\" ,\n \"007\":\"m\" } ", true, 2},
                Row{"{\"18446744073709551615\":\"n\"}", true, 1}, Row{"{\"18446744073709551616\":\"n\"}", false, 0},
                Row{"{\"-1\":\"n\"}", false, 0}, Row{"{\"\":\"n\"}", false, 0}, Row{"{\"1\":null}", false, 0},
                Row{"{\"1\":\"n\"}}", false, 0}}) {
    SCOPED_TRACE(r.text);
    auto got = decode_id_map(r.text);
    ASSERT_EQ(got.has_value(), r.ok);
    if (got) {
      EXPECT_EQ(got->size(), r.members);
    }
  }
  // A repeated name keeps its first place and takes its last value; names
  // that differ as text are distinct members even when their numbers agree.
  using Members = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(decode_id_map(R"({"1":"a","2":"b","1":"c","01":"d"})"), (Members{{1, "c"}, {2, "b"}, {1, "d"}}));
  EXPECT_EQ(encode_id_map({}), "{}");
  // Nests 1,280, then 12,800, then 128,000 arrays. The decoder must refuse by returning; one that
  // recursed once per level could run out of stack.
  for (std::size_t times : {10, 100, 1000}) {
    SCOPED_TRACE(times);
    const std::size_t d = 128 * times;
    EXPECT_FALSE(decode_id_map(R"({"1":"n","x":)" + std::string(d, '[') + std::string(d, ']') + "}"));
  }
  // The length is explicit because the object takes 9 bytes and a NUL follows: built from the bare
  // literal, the string would end there and look valid. The 12 bytes take in the NUL, the x and
  // the literal's own terminator.
  EXPECT_FALSE(decode_id_map(std::string("{\"1\":\"n\"}\0x", 12)));
}

// A snapshot answers every search as the index opened over the same files:
// the same nodes for the same ids, whatever the id map's order, repeats,
// padded names or faults.
TEST_F(DenseIndexTest, SnapshotSearchesAsTheOpenedIndex) {
  // Vectors under ids 1, 2, 3, 7, 40 and the largest; 9 has no vector.
  const std::vector<std::uint64_t> ids = {1, 2, 3, 7, 40, std::numeric_limits<std::uint64_t>::max()};
  // Saves the one vector file that every row below shares, and keeps its bytes so that damaged
  // copies can be made at the end.
  const std::string vectors = [&] {
    TurboBackend backend(kDenseDim, kDenseBitWidth);
    EXPECT_TRUE(backend.add(ids, testing::unit_vectors(ids.size(), kDenseDim, 5)));
    EXPECT_TRUE(backend.save(tvim()));
    return common::read_file(tvim()).value();
  }();
  struct Row {
    const char* name;
    std::string id_map;  // absent file when empty
  };
  // Rows carry no expected result: the opened index is the measure, so a new row needs only a name
  // and a text. Texts with a NUL byte need an explicit length that counts it.
  const std::vector<Row> rows = {
      {"the writer's form", R"({"1":"A","2":"B","3":"C","7":"D","40":"E","18446744073709551615":"F"})"},
      {"out of order, spaced", " {\n \"40\" : \"E\", \"2\":\"B\",\t\"1\":\"A\" } "},
      {"a name repeated", R"({"1":"A","2":"B","1":"C","3":"D","1":"E"})"},
      {"a node under two ids", R"({"1":"A","2":"A","3":"B"})"},
      {"an id without a vector", R"({"9":"X","1":"A"})"},
      {"padded names", R"({"1":"A","01":"B","2":"C"})"},
      {"a padded name first", R"({"01":"B","1":"A","001":"Z","3":"C"})"},
      {"a plain name after its padded twin", R"({"7":"A","07":"B","7":"C","3":"D","03":"E"})"},
      {"a padded name, then a fault", R"({"01":"B","1":"A",)"},
      {"escapes", R"({"1":"a\"b\nc\\d\u0001\u00e9","2":"\ud83d\ude00"})"},
      {"empty", "{}"},
      {"no id map", ""},
      {"not JSON", "not json"},
      {"a name that is not a number", R"({"1":"A","x":"B"})"},
      {"a value that is not a string", R"({"1":"A","2":3})"},
      {"nested", R"({"1":"A","2":{"3":"B"}})"},
      {"trailing characters", R"({"1":"A"}x)"},
      {"a number past 64 bits", R"({"1":"A","18446744073709551616":"B"})"},
      {"invalid UTF-8", "{\"1\":\"A\xff\"}"},
      {"an overlong UTF-8 form", "{\"1\":\"A\xc0\xaf\"}"},
      {"a surrogate in UTF-8", "{\"1\":\"A\xed\xa0\x80\"}"},
      {"a NUL byte in a string", std::string("{\"1\":\"A\0B\"}", 11)},
      {"a NUL byte after it", std::string("{\"1\":\"A\"}\0", 10)},
      {"a control character in a string", "{\"1\":\"A\tB\",\"2\":\"C\"}"},
      {"a byte order mark", "\xef\xbb\xbf{\"1\":\"A\"}"},
      {"a name escaped", R"({"\u0031":"A","2":"B"})"},
      {"a lone high surrogate", R"({"1":"A","2":"\ud83d"})"},
      {"a lone low surrogate", R"({"1":"A","2":"\ude00x"})"},
      {"a missing comma", R"({"1":"A" "2":"B"})"},
      {"a trailing comma", R"({"1":"A",})"},
      {"a missing colon", R"({"1" "A"})"},
      {"an array", R"([{"1":"A"}])"},
      {"two objects", R"({"1":"A"}{"2":"B"})"},
      {"a multibyte node", "{\"1\":\"\xc3\xa9t\xc3\xa9\",\"2\":\"\xf0\x9f\x98\x80\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's map, so the row without text really runs with no file.
    std::filesystem::remove(idmap());
    if (!row.id_map.empty()) write(idmap(), row.id_map);
    const DenseIndex opened = open();
    auto snapshot = load_dense_snapshot(base_);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->len(), opened.len());
    EXPECT_EQ(snapshot->mapped(), opened.mapped());
    for (std::uint64_t seed : {5u, 6u, 99u}) {
      // The edges are 0, which asks for nothing, and 10, which asks for more than the six stored
      // vectors.
      for (std::size_t k : {0u, 1u, 3u, 10u}) {
        auto want = dense_search(opened, vec(seed), k);
        auto got = dense_search(*snapshot, vec(seed), k);
        ASSERT_TRUE(want && got);
        // Compares whole lists, so the order of the hits must agree as well as the hits.
        EXPECT_EQ(*got, *want) << "seed " << seed << " k " << k;
      }
    }
    EXPECT_EQ(dense_search(*snapshot, std::vector<float>(383, 0.1f), 3).error().message(),
              dense_search(opened, std::vector<float>(383, 0.1f), 3).error().message());
  }

  // Without a vector file both are empty; a damaged one fails both alike.
  write(idmap(), R"({"1":"A"})");
  // The map still names id 1, but with no vector file there is nothing for it to point to.
  std::filesystem::remove(tvim());
  auto none = load_dense_snapshot(base_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->len(), 0u);
  EXPECT_TRUE(dense_search(*none, vec(1), 5)->empty());
  // The first copy has its first four bytes replaced and keeps its length; the second is cut to
  // half. Each error is compared with that of the ordinary open, so both ways of loading must
  // report the damage in the same words.
  for (const std::string& bad : {std::string("TVIX") + vectors.substr(4), vectors.substr(0, vectors.size() / 2)}) {
    write(tvim(), bad);
    auto failed = load_dense_snapshot(base_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), open_dense_index(base_).error().message());
  }
}

}  // namespace
}  // namespace velmora::retrieval
