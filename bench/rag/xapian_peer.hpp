#pragma once
// The full-text peer of the rag benches: Debian's Xapian answering a bare
// top-k over the very texts a bench gave the unified index.
//
//   texts in    add() one text per unit (document i holds the i-th text
//               added), then commit(); the database lives in a folder of
//               the caller's, removed with the peer
//   queries in  top_k() for one query text, time_queries() for a set
//   timings out time_queries() gives each query's time, p50, p99 and max
//
// A query is Xapian's plainest: an Enquire over the database, OP_OR of the
// query's terms, BM25 (k1 1.2 and b 0.75, as the unified index scores; the
// other parameters Xapian's defaults), the first k of the MSet. No query
// parser, no positions, no reopen, no filter: what Xapian costs at least
// for the lexical half of a query.
//
// Texts and queries are cut into terms by `Terms`: pass the daemon's own
// (velmora_rag's lexical terms) so both sides index the same terms. The
// default, split_ascii_terms, agrees with it on ASCII text, which is all the
// benches write: runs of ASCII letters and digits, lower-cased; any byte
// above 0x7f stays inside a word as it is.
//
// Not thread-safe: one thread builds and queries.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

using Terms = std::function<std::vector<std::string>(std::string_view)>;

[[nodiscard]] std::vector<std::string> split_ascii_terms(std::string_view text);

struct QueryTimes {
  std::vector<double> micros;  // one per timed query, in the order run
  double p50_us = 0, p99_us = 0, max_us = 0;
};

class XapianPeer {
 public:
  // A new database in `dir`, which must be missing or empty (it is made).
  [[nodiscard]] static std::expected<XapianPeer, std::string> create(const std::filesystem::path& dir,
                                                                     Terms terms = split_ascii_terms);
  XapianPeer(XapianPeer&&) noexcept;
  XapianPeer& operator=(XapianPeer&&) noexcept;
  ~XapianPeer();  // removes `dir`

  // Document number size() (0-based) holds `text`.
  [[nodiscard]] std::expected<void, std::string> add(std::string_view text);
  // Everything added so far committed and opened for queries.
  [[nodiscard]] std::expected<void, std::string> commit();
  [[nodiscard]] std::size_t size() const;

  // The 0-based numbers of the best `k` documents for `query`, best first.
  [[nodiscard]] std::expected<std::vector<std::size_t>, std::string> top_k(std::string_view query,
                                                                            std::size_t k = 10);
  // `iterations` queries taken from `queries` in turn (the i-th is
  // queries[i % size]), each timed from its text to its top k, after
  // `warmup` untimed ones taken the same way.
  [[nodiscard]] std::expected<QueryTimes, std::string> time_queries(std::span<const std::string> queries,
                                                                    std::size_t iterations, std::size_t warmup = 32,
                                                                    std::size_t k = 10);

 private:
  struct Impl;
  explicit XapianPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bench
