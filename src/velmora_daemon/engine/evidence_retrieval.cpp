/*
 * Answers a free-text query with ranked evidence from a workspace and the library. retrieve
 * searches both, stores the library hits as nodes so that they have ids in the workspace's graph,
 * then merges, sorts and cuts the rows. After that it reads each remaining row's text from the
 * store and lets the NLI scorer rate the top ones. Locks are taken in separate short sections, one
 * for writing the nodes and one for reading texts, so the slow searches and the scoring run
 * outside them.
 */
#include "velmora_daemon/engine/evidence_retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "velmora_claims/kinds.hpp"
#include "velmora_claims/node_text.hpp"
#include "velmora_common/hit_order.hpp"
#include "velmora_common/log.hpp"
#include "velmora_daemon/engine/faithfulness.hpp"
#include "velmora_daemon/engine/write_batch.hpp"
#include "velmora_ml/calls.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

namespace {

// A hit between search and text lookup. Workspace and library hits both become this shape, so one
// sort can rank them together.
struct ScoredRow {
  std::string node_id;
  std::string kind;
  float score = 0;
};

// A linear search is enough for so short a list, and appending keeps the tags in the order they
// arose.
void add_tag(std::vector<std::string>& degraded, std::string_view tag) {
  if (std::find(degraded.begin(), degraded.end(), tag) == degraded.end()) degraded.emplace_back(tag);
}

std::optional<EngineError> check_weights(const RetrieveRequest& r) {
  if (r.lex_weight.has_value() != r.dense_weight.has_value())
    return EngineError::bad_request("lex_weight and dense_weight must both be supplied or both omitted");
  // Testing one weight is enough, since the check above has made sure that both are present or
  // both absent.
  if (r.lex_weight) {
    // In 32-bit arithmetic; a NaN sum passes, and so does no range check.
    const float off = std::fabs((*r.dense_weight + *r.lex_weight) + -1.0F);
    // The tolerance absorbs rounding: 0.7 and 0.3 pass, while 0.6 and 0.3 are off by about 0.1 and
    // are refused.
    if (off > 0.001F) return EngineError::bad_request("lex_weight and dense_weight must sum to 1.0");
  }
  return std::nullopt;
}

// The hit's text; empty for an id that does not parse, a missing node or a
// row that does not read. A failure of the database itself is an error: an
// empty text would silently drop the hit from the NLI pairs.
std::expected<std::string, EngineError> node_text(const hg::HypergraphStore& store, const std::string& id_text) {
  auto id = hg::NodeId::parse(id_text);
  if (!id) return std::string();
  auto node = store.get_node(*id);
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the node exists. Both have to be checked before the double dereference below.
  if (!node) {
    if (node.error().is_database_failure()) return std::unexpected(EngineError::substrate(std::move(node.error())));
    return std::string();
  }
  if (!*node) return std::string();
  return claims::evidence_text(**node).value_or(std::string());
}

// Appends one node per library hit in one store transaction (repeats count
// as done) and adds their rows; the nodes are handed to the index sync after
// the lock is released. `stop` ends it only before the first append.
std::expected<void, EngineError> mint_library_chunks(OperationHost& host, hg::WorkspaceId workspace,
                                                     const std::vector<rag::RagHit>& hits,
                                                     std::vector<ScoredRow>& rows, const std::stop_token& stop) {
  // Fetched before the write section opens, so an unknown workspace is refused before the store
  // lock is requested.
  auto registry = host.ensure_workspace(workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));
  WriteBatch batch(workspace, *registry);
  {
    auto write = WriteSection::begin(host, workspace, stop);
    if (!write) return std::unexpected(std::move(write.error()));
    for (const auto& hit : hits) {
      if (auto added = batch.add(claims::library_chunk_node(library_chunk_of(hit))); !added)
        return std::unexpected(EngineError::substrate(std::move(added.error())));
    }
    // A failed append returns before the loop below, so no row ever names a node that wasn't
    // stored.
    if (auto appended = write->append(batch); !appended) return std::unexpected(std::move(appended.error()));
  }
  // Node i is matched with hit i by position. This relies on the batch keeping one node per add,
  // in order and repeats included; skipping one would give later nodes the wrong score.
  for (std::size_t i = 0; i < batch.nodes().size(); ++i)
    rows.push_back({batch.nodes()[i].id.to_string(), std::string(claims::kKindEvidenceLibraryChunk), hits[i].score});
  // The nodes are already stored at this point, so an error from here fails the request but
  // doesn't take them back.
  return index_batch(host, batch);
}

void score_top_hits(std::vector<RetrieveHit>& hits, const RetrieveRequest& request, const OperationHost& host,
                    std::vector<std::string>& degraded, std::stop_token stop) {
  // With nli_top_n 5 and two hits, n is 2. An explicit 0 makes no pairs, and the scorer isn't
  // asked.
  const std::size_t n = std::min(request.nli_top_n.value_or(kRetrieveDefaultNliTopN), hits.size());
  std::vector<ml::NliPair> pairs;
  std::vector<std::size_t> paired;  // hit index of each pair
  for (std::size_t i = 0; i < n; ++i) {
    // An empty text still uses up its place among the n. With n 3 and the second text empty,
    // paired becomes {0, 2}, and the fourth hit isn't drawn in as a replacement.
    if (hits[i].text.empty()) continue;
    pairs.push_back(ml::NliPair{.premise = hits[i].text, .hypothesis = request.query});
    paired.push_back(i);
  }
  // Having nothing to score is no failure, so no tag is added.
  if (pairs.empty()) return;
  auto scores = ml::score_in_calls(*host.nli_scorer(), pairs, std::move(stop));
  if (!scores) {
    VLOG_WARN(kRetrieveLogTarget, "eager NLI failed; returning hits without scores",
              log::disp("error", scores.error().message()));
    // The hits stay as they are; the tag tells the caller why scores are missing.
    add_tag(degraded, kDegradedNli);
    return;
  }
  // Unpaired scores are ignored, unscored hits keep none.
  for (std::size_t i = 0; i < paired.size(); ++i)
    if ((*scores)[i]) hits[paired[i]].nli_score = std::move(*(*scores)[i]);
}

}  // namespace

claims::LibraryChunk library_chunk_of(const rag::RagHit& hit) {
  return claims::LibraryChunk{.cite_key = hit.native_id, .ord = hit.ord, .source_kind = hit.kind, .text = hit.excerpt};
}

std::expected<RetrieveResponse, EngineError> retrieve(OperationHost& host, hg::WorkspaceId workspace,
                                                      const RetrieveRequest& request, std::stop_token stop) {
  if (auto bad = check_weights(request)) return std::unexpected(std::move(*bad));
  if (!host.has_workspace(workspace)) return std::unexpected(EngineError::unknown_workspace(workspace.to_string()));

  RetrieveResponse response;
  // A query with k 0 would search for nothing; answer that without asking.
  if (request.top_k == 0) return response;
  const std::size_t k = std::min(request.top_k, kRetrieveMaxTopK);

  // Each of the two searches is asked for k hits, so with k 10 up to 20 rows can meet here before
  // the cut.
  std::vector<ScoredRow> rows;
  // The project field limits this search to the bound workspace; the library search below leaves
  // it unset. The stop token is copied here because later steps need it too.
  auto own = host.query_index(rag::RagQuery{.text = request.query,
                                 .corpus = rag::Corpus::Workspace,
                                 .project = workspace.to_string(),
                                 .kind = std::nullopt,
                                 .k = k,
                                 .hybrid = true},
                              stop);
  // The strings are moved out of the hits, so own must not be read after this loop.
  if (own) {
    rows.reserve(own->size());
    for (auto& hit : *own) rows.push_back({std::move(hit.native_id), std::move(hit.kind), hit.score});
  } else {
    VLOG_WARN(kRetrieveLogTarget, "workspace retrieve failed; returning no hits",
              log::disp("error", own.error().flat()));
    add_tag(response.degraded, kDegradedDense);
  }

  auto library = host.query_index(rag::RagQuery{.text = request.query,
                                     .corpus = rag::Corpus::Library,
                                     .project = std::nullopt,
                                     .kind = std::nullopt,
                                     .k = k,
                                     .hybrid = true},
                                  stop);
  if (library && !library->empty()) {
    // Unlike a failed search, a failure here ends the request. Storing comes before the cut: with
    // k 2, workspace scores 0.9 and 0.8 and library scores 0.5 and 0.4, both library nodes are
    // stored although neither is returned.
    if (auto minted = mint_library_chunks(host, workspace, *library, rows, stop); !minted)
      return std::unexpected(std::move(minted.error()));
  }

  // Workspace rows come first, so a workspace and a library hit of the same
  // fused position keep that order.
  common::sort_hits_by_score(rows, [](const ScoredRow& r) { return r.score; });
  // Cutting has to follow the sort, or library rows, which were appended last, would be lost
  // whatever their score.
  if (rows.size() > k) rows.resize(k);

  response.hits.reserve(rows.size());
  {
    // The store is reached through this section, so it is used only inside the block, whose end
    // comes before the scorer runs.
    auto section = host.read_stores();
    auto store = section_store(section, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    for (auto& row : rows) {
      auto text = node_text(**store, row.node_id);
      if (!text) return std::unexpected(std::move(text.error()));
      response.hits.push_back(RetrieveHit{.node_id = row.node_id,
                                          .kind = std::move(row.kind),
                                          .text = std::move(*text),
                                          .final_score = row.score,
                                          .lex_score = 0,
                                          .dense_score = row.score,
                                          .nli_score = std::nullopt});
    }
  }

  // The hits are already best first, so the leading ones are the right ones to score. The scores
  // are attached without changing the order.
  score_top_hits(response.hits, request, host, response.degraded, std::move(stop));
  return response;
}

void write_json(common::JsonOut& out, const RetrieveResponse& response) {
  // Both arrays are written even when empty, so a request with top_k 0 gives
  // {"hits":[],"degraded":[]}.
  out.begin_object().key("hits").begin_array();
  for (const auto& h : response.hits) {
    out.begin_object()
        .key("node_id")
        .str(h.node_id)
        .key("kind")
        .str(h.kind)
        .key("text")
        .str(h.text)
        .key("final_score")
        .f32(h.final_score)
        .key("lex_score")
        .f32(h.lex_score)
        .key("dense_score")
        .f32(h.dense_score);
    // The key is written only together with its value, since a key alone would break the JSON.
    if (h.nli_score) write_nli_score(out.key("nli_score"), *h.nli_score);
    out.end_object();
  }
  out.end_array().key("degraded").begin_array();
  for (const auto& tag : response.degraded) out.str(tag);
  out.end_array().end_object();
}

}  // namespace velmora::daemon::engine
