#include "velmora_rag/persist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "support.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_rag/batch_write.hpp"
#include "velmora_rag/internal/registry.hpp"
#include "velmora_rag/query.hpp"
#include "velmora_retrieval/save_temporaries.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace ragtest {
namespace {

using rag::Corpus;
using namespace std::chrono;

class FixedClock final : public velmora::common::Clock {
 public:
  explicit FixedClock(velmora::common::SysNanos t) : t_(t) {}
  velmora::common::SysNanos now() const override { return t_; }

 private:
  velmora::common::SysNanos t_;
};

velmora::common::SysNanos at(std::int64_t nanos_past) {
  return sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + nanoseconds{nanos_past};
}

std::string read(const std::filesystem::path& p) { return velmora::common::read_file(p).value_or("<unreadable>"); }

rag::BatchUnit unit(Corpus corpus, std::optional<std::string> project, const char* native, const char* text) {
  auto d = rag::new_unit_draft(corpus, std::move(project), "velmora.claim.assertion", native, 0, text);
  return {rag::unit_id(d), d};
}

class PersistTest : public RagTest {
 protected:
  TableEmbedder embedder_;
};

TEST_F(PersistTest, ManifestGoldenFileAndVectorsSurviveAReopen) {
  rag::UnitBatch batch;
  batch.units = {unit(Corpus::Workspace, "01J00000000000000000000WSA", "01J0000000000000000000000A", "one"),
                 unit(Corpus::Workspace, "01J00000000000000000000WSA", "01J0000000000000000000000B", "two"),
                 unit(Corpus::Library, std::nullopt, "smith2020", "three")};
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
  ASSERT_TRUE(rag::persist_unified_index(index(), FixedClock(at(5'000'000))));

  EXPECT_EQ(read(rag_dir() / "manifest.toml"),
            read(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/velmora_rag/testdata/manifest.toml"));
  open();
  EXPECT_EQ(dense_len(), 3u);
  for (const auto& u : batch.units) EXPECT_TRUE(has_vector(u.id));
}

// The open reads the rows of every vector back (in two halves of the stored
// ids, each on its own connection): each vector's filter values, so filtered
// queries find exactly their units; the workspace rows kept for the start-up,
// with their models; and a vector whose row went behind the index is taken out.
TEST_F(PersistTest, TheOpenReadsBackEveryVectorsRowWhateverItsId) {
  const std::string ws[2] = {"01J00000000000000000000WSA", "01J00000000000000000000WSB"};
  rag::UnitBatch batch;
  std::vector<std::string> natives;
  for (int i = 0; i < 300; ++i) {
    natives.push_back("n" + std::to_string(i));
    auto d = i % 3 == 0 ? rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", natives.back(), 0,
                                              "text " + std::to_string(i))
                        : rag::new_unit_draft(Corpus::Workspace, ws[i % 3 - 1],
                                              i % 2 ? "velmora.claim.assertion" : "velmora.pdf.span", natives.back(), 0,
                                              "text " + std::to_string(i));
    batch.units.push_back({rag::unit_id(d), d});
  }
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
  std::size_t negative = 0;
  for (const auto& u : batch.units) negative += rag::stored_unit_id(u.id) < 0 ? 1 : 0;
  ASSERT_GT(negative, 50u);
  ASSERT_LT(negative, 250u);
  ASSERT_TRUE(rag::persist_unified_index(index()));
  raw_exec(registry_file(), "DELETE FROM units WHERE native_id = 'n4'");  // a workspace unit's row gone

  open();
  EXPECT_EQ(dense_len(), 299u);
  EXPECT_FALSE(filters_failed());
  auto count = [&](rag::RagQuery q) {
    q.text = "text";
    q.k = 1000;
    auto hits = rag::query_unified_index(index(), embedder_, q);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? hits->size() : 0;
  };
  EXPECT_EQ(count({.corpus = Corpus::Library}), 100u);
  EXPECT_EQ(count({.corpus = Corpus::Workspace, .project = ws[0]}), 99u);  // n4's was here
  EXPECT_EQ(count({.corpus = Corpus::Workspace, .project = ws[1]}), 100u);
  EXPECT_EQ(count({.kind = "velmora.pdf.span"}), 100u - 1u);  // i even, not divisible by 3, but n4
  std::size_t kept = 0;
  for (const auto& project : ws) {
    auto rows = rag::internal::take_project_rows(state(), project);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(
        std::is_sorted(rows->rows.begin(), rows->rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
    for (const auto& r : rows->rows) EXPECT_EQ(rows->models[r.model], embedder_.model_id());
    kept += rows->rows.size();
  }
  EXPECT_EQ(kept, 199u);
}

// The record of what each vector was embedded from comes back with the
// vectors it was saved with, and with no others. (Without the registry's
// vector rows, as an earlier version's writes leave it: those rows would
// tell the vectors' texts as well.)
TEST_F(PersistTest, TheVectorRecordIsUsedOnlyBesideItsOwnVectors) {
  rag::UnitBatch batch;
  batch.units = {unit(Corpus::Library, std::nullopt, "a2020", "one"),
                 unit(Corpus::Library, std::nullopt, "b2020", "two")};
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
  ASSERT_TRUE(rag::persist_unified_index(index()));
  const auto record = rag_dir() / "unified.content";
  const std::string saved = read(record);
  const std::string vectors = read(rag_dir() / "unified.tvim");

  struct Row {
    const char* name;
    std::function<void()> change;
    std::size_t known;
  };
  const Row rows[] = {
      {"as saved", [] {}, 2},
      {"no record", [&] { std::filesystem::remove(record); }, 0},
      {"cut short", [&] { ASSERT_TRUE(velmora::common::write_file_atomic(record, saved.substr(0, saved.size() - 1))); },
       0},
      {"of version 1, which did not say what made the vectors",
       [&] {
         std::string v1 = saved;
         v1[4] = 1;
         ASSERT_TRUE(velmora::common::write_file_atomic(record, v1));
       },
       0},
      {"other vectors",
       [&] {
         // The same ids, saved again after one vector was replaced.
         open();
         rag::UnitBatch again;
         again.units = {unit(Corpus::Library, std::nullopt, "a2020", "one, revised")};
         again.take_out = {again.units[0].id};
         ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, again));
         ASSERT_TRUE(rag::persist_unified_index(index()));
         ASSERT_TRUE(velmora::common::write_file_atomic(record, saved));
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    ASSERT_TRUE(velmora::common::write_file_atomic(rag_dir() / "unified.tvim", vectors));
    ASSERT_TRUE(velmora::common::write_file_atomic(record, saved));
    row.change();
    index_.reset();
    raw_exec(registry_file(), "DELETE FROM unit_vectors");
    open();
    EXPECT_EQ(dense_len(), 2u);
    EXPECT_EQ(known_vector_texts(), row.known);
    if (row.known != 0) {
      EXPECT_EQ(vector_text(batch.units[1].id), rag::internal::parse_content_sha(batch.units[1].draft.content_sha));
    }
  }
}

// What made the vectors is saved with them and compared at the next start:
// the same model (its check vector a few bits apart) keeps them; another
// model's name, or other vectors under the same name, drops every vector,
// and the next save writes only those of the new model.
TEST_F(PersistTest, TheVectorsModelComesBackAndAnotherOneDropsTheVectors) {
  rag::UnitBatch batch;
  batch.units = {unit(Corpus::Library, std::nullopt, "a2020", "one"),
                 unit(Corpus::Library, std::nullopt, "b2020", "two")};
  const rag::VectorsMake made{"minilm-l6", direction(3)};
  EXPECT_EQ(rag::adopt_vectors_make(index(), made).outcome, rag::MakeCheck::Outcome::recorded);
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, batch));
  ASSERT_TRUE(rag::persist_unified_index(index()));

  auto nudged = made;
  nudged.check[3] -= 1e-4f;
  nudged.check[7] = 1e-3f;
  auto scaled = made;
  for (float& v : scaled.check) v *= 2;
  struct Row {
    const char* name;
    rag::VectorsMake now;
    rag::MakeCheck::Outcome outcome;
  };
  const Row rows[] = {
      {"the same", made, rag::MakeCheck::Outcome::same},
      {"the same, a few bits apart", nudged, rag::MakeCheck::Outcome::same},
      {"another name", {"bge-small", direction(3)}, rag::MakeCheck::Outcome::changed},
      {"the same name, other vectors", {"minilm-l6", direction(4)}, rag::MakeCheck::Outcome::changed},
      {"the same name, another length",
       {"minilm-l6", std::vector<float>(768, 0.05f)},
       rag::MakeCheck::Outcome::changed},
      {"the same name and direction, another scale", scaled, rag::MakeCheck::Outcome::changed},
  };
  const std::string vectors = read(rag_dir() / "unified.tvim"), record = read(rag_dir() / "unified.content");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    index_.reset();
    ASSERT_TRUE(velmora::common::write_file_atomic(rag_dir() / "unified.tvim", vectors));
    ASSERT_TRUE(velmora::common::write_file_atomic(rag_dir() / "unified.content", record));
    open();
    ASSERT_TRUE(vectors_make());
    EXPECT_TRUE(rag::same_make(*vectors_make(), made));
    EXPECT_EQ(known_vector_texts(), 2u);
    const auto checked = rag::adopt_vectors_make(index(), row.now);
    EXPECT_EQ(checked.outcome, row.outcome);
    if (row.outcome == rag::MakeCheck::Outcome::same) {
      EXPECT_EQ(dense_len(), 2u);
      EXPECT_EQ(known_vector_texts(), 2u);
      continue;
    }
    ASSERT_TRUE(checked.before);
    EXPECT_EQ(checked.before->model, "minilm-l6");
    EXPECT_EQ(checked.dropped, 2u);
    EXPECT_EQ(dense_len(), 0u);
    EXPECT_EQ(known_vector_texts(), 0u);
    // The one unit written again is the one the next start finds.
    rag::UnitBatch again;
    again.units = {batch.units[0]};
    ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, again));
    ASSERT_TRUE(rag::persist_unified_index(index()));
    open();
    EXPECT_EQ(dense_len(), 1u);
    ASSERT_TRUE(vectors_make());
    EXPECT_TRUE(rag::same_make(*vectors_make(), row.now));
    EXPECT_EQ(known_vector_texts(), 1u);
  }
}

TEST_F(PersistTest, EmptyIndexManifest) {
  ASSERT_TRUE(rag::persist_unified_index(index(), FixedClock(at(0))));
  EXPECT_EQ(read(rag_dir() / "manifest.toml"),
            "model = \"\"\ndim = 384\nbit_width = 4\nbuilt_at = \"2026-01-02T03:04:05+00:00\"\n\n"
            "[corpora]\ncode = 0\nlean = 0\nlibrary = 0\nworkspace = 0\n");
  open();
  EXPECT_EQ(dense_len(), 0u);
}

TEST(RenderManifest, EscapesStringsAndWritesTheFraction) {
  rag::RagManifest m;
  m.model = "a\"b\\c\n\x01";
  m.dim = 384;
  m.bit_width = 4;
  m.built_at = velmora::common::format_rfc3339(at(1500), velmora::common::UtcSuffix::PlusZero);
  const auto text = rag::render_manifest(m);
  EXPECT_EQ(text.substr(0, text.find('\n')), "model = \"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_NE(text.find("built_at = \"2026-01-02T03:04:05.000001500+00:00\"\n"), std::string::npos);
}

TEST_F(PersistTest, AFailedSaveIsReturnedAndWritesNoManifest) {
  open();
  // A directory where the vector file belongs: the rename over it fails.
  std::filesystem::create_directories(rag_dir() / "unified.tvim" / "occupied");
  auto r = rag::persist_unified_index(index(), FixedClock(at(0)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(std::filesystem::exists(rag_dir() / "manifest.toml"));
}

// A registry whose table pages are damaged after the index opened: a query
// that reads them fails naming the file and the way to recover, and the
// save that would follow refuses, so the vectors on disk stay as they were.
TEST_F(PersistTest, ADamagedFileIsNamedAndNothingIsSavedFromIt) {
  rag::UnitBatch b;
  for (int i = 0; i < 400; ++i) {
    auto u = unit(Corpus::Workspace, "01J00000000000000000000WS1", ("n" + std::to_string(i)).c_str(),
                  ("a claim of some length about granite number " + std::to_string(i)).c_str());
    b.take_out.push_back(u.id);
    b.units.push_back(std::move(u));
  }
  ASSERT_TRUE(rag::write_unit_batch(index(), embedder_, b));
  ASSERT_TRUE(rag::persist_unified_index(index()));
  index_.reset();  // the last close folds the log into the file
  const std::string vectors = read(rag_dir() / "unified.tvim");
  {
    // Every page past the schema's: the units table and its indexes.
    std::fstream f(registry_file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(f.tellg());
    ASSERT_GT(size, 4u * 4096);
    const std::string junk(size - 2 * 4096, '\xab');
    f.seekp(2 * 4096);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  rag::RagQuery q;
  q.text = "granite";
  q.project = "01J00000000000000000000WS1";
  q.k = 5;
  auto found = rag::query_unified_index(index(), embedder_, q);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find(registry_file().string()), std::string::npos) << found.error().message();
  EXPECT_NE(found.error().message().find("Recovering from a damaged index"), std::string::npos);
  EXPECT_EQ(found.error().code(), rag::RagErrc::damaged);

  auto saved = rag::persist_unified_index(index());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("not saving unified.tvim"), std::string::npos) << saved.error().message();
  EXPECT_EQ(saved.error().code(), rag::RagErrc::damaged);
  EXPECT_EQ(read(rag_dir() / "unified.tvim"), vectors);
}

// Another daemon's start sweeps the folder while this one saves, over and
// over: no save fails, no temporary of a save under way goes, and the last
// save's record describes its vectors.
TEST_F(PersistTest, ASweepRacingTheSavesTakesNothingFromThem) {
  namespace retrieval = velmora::retrieval;
  // Enough vectors that a save spends a while between its renames.
  constexpr std::size_t kVectors = 20'000;
  retrieval::TurboBackend backend(retrieval::kDenseDim, retrieval::kDenseBitWidth);
  std::vector<std::uint64_t> ids(kVectors);
  std::vector<float> vectors(kVectors * retrieval::kDenseDim);
  std::uint32_t x = 12345;
  for (float& v : vectors) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  rag::internal::VectorContent content;
  for (std::size_t i = 0; i < kVectors; ++i) {
    ids[i] = i + 1;
    content.insert_or_assign(ids[i], velmora::common::blake3(std::to_string(i)));
  }
  ASSERT_TRUE(backend.add(ids, vectors));
  std::filesystem::create_directories(rag_dir());

  std::vector<std::filesystem::path> removed;
  std::vector<std::string> failures;
  std::size_t sweeps = 0;
  {
    std::jthread sweeper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (const char* file : {"unified.tvim", "unified.content"}) {
          auto sweep = retrieval::remove_abandoned_save_temporaries(rag_dir() / file);
          for (const auto& r : sweep.removed) removed.push_back(r.path);
          failures.insert(failures.end(), sweep.failures.begin(), sweep.failures.end());
        }
        ++sweeps;
      }
    });
    for (int i = 0; i < 40; ++i) {
      auto saved = rag::internal::save_vectors(backend, content, rag::VectorsMake{"m", {1.0f}}, 0, rag_dir());
      ASSERT_TRUE(saved) << "save " << i << ": " << saved.error().message();
    }
  }
  EXPECT_GT(sweeps, 0u);
  EXPECT_TRUE(removed.empty()) << removed.front();
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(rag_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"unified.content", "unified.tvim"}));
  EXPECT_EQ(rag::internal::load_vector_content(rag_dir()).content.size(), kVectors);
}

}  // namespace
}  // namespace ragtest
