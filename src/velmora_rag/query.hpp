#pragma once
// One query over the unified index: the query text embedded and searched
// densely (optionally only among units matching corpus, project and kind),
// and with `hybrid` also searched by BM25 in the full-text index under the
// same filters, the two rankings fused by reciprocal rank (fusion.hpp).
//
// Thread-safety: any number of queries may run at once and beside batch
// writes and persists. A query holds the dense backend's lock shared for its
// dense part (the filter's candidates come from the table of the vectors'
// filter values, unit_filter.hpp). The lexical list, searched meanwhile on
// one of the index's search threads (or after the dense part, on the
// caller, when none is free), is Xapian's top k over a reader reopened for
// the search, so it sees the last commit of any process. Before either
// search it reads the registry's vector rows committed since this process
// last looked (internal/vector_rows.hpp: one statement when none were), and
// adds their vectors under the backend lock held exclusively, so another
// process's units are found by their vectors as soon as its write is done.
// Rows are fetched under the registry mutex alone. It writes nothing to the
// files.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_ml/embedder.hpp"
#include "velmora_rag/error.hpp"
#include "velmora_rag/unified_index.hpp"
#include "velmora_rag/unit.hpp"

namespace velmora::rag {

struct RagQuery {
  std::string text;
  std::optional<Corpus> corpus;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  // Candidates taken from each list and the most hits returned. 0 gives no
  // hits (nothing is embedded); values above kMaxQueryK count as kMaxQueryK.
  std::size_t k = 10;
  bool hybrid = false;
};

inline constexpr std::size_t kMaxQueryK = 10'000;

struct RagHit {
  Corpus corpus = Corpus::Workspace;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string excerpt;
  // Without hybrid the dense similarity; with hybrid 1 / (p + 1) for the
  // hit's position p in the fused order.
  float score = 0;

  friend bool operator==(const RagHit&, const RagHit&) = default;
};

// The hits, best first, at most k. Failures, with nothing returned:
//   the embedder's error; "embedder returned no vector";
//   "query vector has {n} values; the index holds 384" and
//   "query vector holds a non-finite value at {j}" (the dense backend is
//   never searched with such a vector), each of code RagErrc::embedder;
//   the error of the rows behind the filter table when they did not read at
//   the open (a filtered query); Xapian's error for the full-text search;
//   SQLite's for reading the new vector rows or a hit's row.
// The query text never reaches a query parser: its words (words.hpp) are
// the query's terms, any of which may match, so no text fails to parse; a
// text without words finds nothing lexically. A vector or document whose
// unit has no registry row, or whose row's columns do not read, is passed
// over: each list is searched deeper until it holds k units with rows or
// runs out, and hits are scored by their places among those units.
// `stop` reaches the embedder, so a cancelled caller frees the ML worker.
[[nodiscard]] std::expected<std::vector<RagHit>, RagError> query_unified_index(UnifiedIndex& index,
                                                                               ml::Embedder& embedder,
                                                                               const RagQuery& query,
                                                                               std::stop_token stop = {});

// The rows of `ids` as hits in that order, each scored with the score paired
// with its id by position (the last pairing of a repeated id; 0 when none).
// An id without a row, or whose row's columns do not read as a hit's, is
// skipped; any other failure to read a row (busy, I/O, a damaged file) is
// SQLite's error, never a shorter list. Takes the registry mutex.
[[nodiscard]] std::expected<std::vector<RagHit>, RagError> fetch_units_by_ids(UnifiedIndex& index,
                                                                              std::span<const std::uint64_t> ids,
                                                                              std::span<const float> scores);

}  // namespace velmora::rag
