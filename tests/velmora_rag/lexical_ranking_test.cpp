// The full-text ranking pinned: BM25 with k1 1.2 and b 0.75, an IDF of
// ln((N - n + 0.5) / (n + 0.5)) raised to 1e-6 when not positive, a term's
// part counted as often as the query repeats it. Scores are worked out here
// from the documents' words; a top k of any size is the head of the full
// ranking, which holds only while the bound the search prunes by is never
// below a document's score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "support.hpp"
#include "velmora_rag/internal/lexical_index.hpp"

namespace ragtest {
namespace {

using rag::Corpus;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// BM25 of each document (lower-case words split at spaces) for `query`.
std::vector<double> bm25(const std::vector<std::string>& docs, const std::string& query) {
  const double n_docs = static_cast<double>(docs.size());
  double total = 0;
  std::vector<std::vector<std::string>> split;
  for (const auto& d : docs) {
    split.push_back(words(d));
    total += static_cast<double>(split.back().size());
  }
  const double avgdl = total / n_docs;
  std::map<std::string, int> repeats;
  for (const auto& w : words(query)) ++repeats[w];
  std::vector<double> scores(docs.size(), 0.0);
  for (const auto& [term, wqf] : repeats) {
    double n_hit = 0;
    for (const auto& d : split) n_hit += std::count(d.begin(), d.end(), term) > 0 ? 1 : 0;
    if (n_hit == 0) continue;
    double idf = std::log((n_docs - n_hit + 0.5) / (n_hit + 0.5));
    if (idf <= 0) idf = 1e-6;
    for (std::size_t i = 0; i < split.size(); ++i) {
      const double f = static_cast<double>(std::count(split[i].begin(), split[i].end(), term));
      if (f == 0) continue;
      const double len = static_cast<double>(split[i].size());
      scores[i] += wqf * idf * (f * 2.2) / (f + 1.2 * (0.25 + 0.75 * len / avgdl));
    }
  }
  return scores;
}

TEST(LexicalRanking, ScoresAndOrdersAreBm25AndEveryTopKIsTheRankingsHead) {
  struct Case {
    const char* name;
    std::vector<std::string> docs;
    std::string query;
    std::vector<std::size_t> order;  // documents by rank
  } cases[] = {
      // Rare beats common; shorter beats longer at the same count.
      {"rare term",
       {"alpha beta", "alpha gamma", "alpha beta gamma delta", "alpha", "epsilon zeta eta", "theta iota"},
       "beta",
       {0, 2}},
      {"length",
       {"quartz", "quartz mica", "quartz mica feldspar basalt granite", "mica mica", "basalt", "gneiss", "slate",
        "shale"},
       "quartz",
       {0, 1, 2}},
      // The count saturates: three times is not three times the score.
      {"saturation", {"ore ore ore", "ore slag", "slag slag", "slag", "ash", "dust", "rock"}, "ore", {0, 1}},
      // A term in most documents has a negative IDF: raised to 1e-6, so its
      // documents still rank, by count and length.
      {"idf floor", {"core core", "core sample", "core", "core sample sample sample"}, "core", {0, 2, 1, 3}},
      // Two terms add; a repeated query word counts twice.
      {"two terms and a repeat",
       {"lava tuff", "lava lava", "tuff", "pumice", "obsidian", "lava pumice tuff", "ash", "loess", "chalk", "marl"},
       "lava tuff tuff",
       {0, 2, 5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("velmora-ranking-");
    {
      TestProbe probe;
      auto opened = rag::open_unified_index(dir, {}, &probe);
      ASSERT_TRUE(opened) << opened.error().message();
      std::vector<std::uint64_t> ids;
      for (std::size_t i = 0; i < c.docs.size(); ++i) {
        auto d = rag::new_unit_draft(Corpus::Library, std::nullopt, "entry", "d" + std::to_string(i), 0, c.docs[i]);
        ids.push_back(rag::unit_id(d));
        ASSERT_TRUE(rag::lexical_upsert_unit(*opened, ids.back(), d));
      }
      ASSERT_TRUE(rag::commit_lexical(*opened));

      const auto expected = bm25(c.docs, c.query);
      const auto terms = rag::internal::lexical_terms(c.query);
      auto& lexical = probe.state->lexical();
      auto full = lexical.search(terms, {}, c.docs.size());
      ASSERT_TRUE(full) << full.error().message();
      std::vector<std::size_t> order;
      for (const auto& f : full->found) {
        const auto at = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), f.id) - ids.begin());
        ASSERT_LT(at, ids.size());
        order.push_back(at);
        EXPECT_NEAR(f.score, expected[at], 1e-9 + 1e-9 * expected[at]) << "document " << at;
      }
      EXPECT_EQ(order, c.order);
      if (std::string_view(c.name) == "rare term") {
        // ln(4.5 / 2.5) * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / (14 / 6))), and at length 4.
        ASSERT_EQ(full->found.size(), 2u);
        EXPECT_NEAR(full->found[0].score, 0.624270, 1e-6);
        EXPECT_NEAR(full->found[1].score, 0.454870, 1e-6);
      }
      for (std::size_t k = 1; k <= c.order.size(); ++k) {
        auto top = lexical.search(terms, {}, k);
        ASSERT_TRUE(top);
        ASSERT_EQ(top->found.size(), k);
        for (std::size_t r = 0; r < k; ++r) EXPECT_EQ(top->found[r].id, full->found[r].id) << "k " << k;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace ragtest
