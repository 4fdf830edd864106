/*
 * Scores one claim against a list of spans and stores each verdict as an edge from the claim. Ids
 * are parsed first, then read_texts gathers the texts under the store map's read lock, the scorer
 * works on them with no lock held, and a WriteSection commits the edges gathered in a WriteBatch.
 * Position ties the steps together: pair i, score i and spans[i] concern the same span, so nothing
 * may be dropped or reordered in between. An error at any step ends the call with that error.
 */
#include "velmora_daemon/engine/faithfulness.hpp"

#include <algorithm>
#include <limits>

#include "velmora_claims/faithfulness.hpp"
#include "velmora_claims/node_text.hpp"
#include "velmora_daemon/engine/write_batch.hpp"
#include "velmora_ml/calls.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

// Emits one whole object as a value, so the caller must already have written the key it belongs
// to, as write_json does with "score".
void write_nli_score(common::JsonOut& out, const ml::NliScore& score) {
  out.begin_object()
      .key("entailment")
      .f32(score.entailment)
      .key("neutral")
      .f32(score.neutral)
      .key("contradiction")
      .f32(score.contradiction)
      .key("label")
      .str(score.label)
      .end_object();
}

namespace {

// What the read phase hands to the scoring. It carries no store pointer, because those are valid
// only while the section lives, and pairs holds one entry per requested span, in request order.
struct ReadPhase {
  std::string hypothesis;
  std::vector<ml::NliPair> pairs;
};

std::expected<ReadPhase, EngineError> read_texts(const OperationHost& host, hg::WorkspaceId workspace,
                                                 hg::NodeId claim, const std::vector<hg::NodeId>& spans) {
  // The section stays in scope until the return, which keeps the lock held and the store pointer
  // valid for every lookup below.
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));

  auto claim_node = (*store)->get_node(claim);
  // A lookup can miss in two ways: the outer result fails when the store could not be read, and
  // the inner one is empty when the node does not exist. They become different errors, so both
  // tests are needed before the node is dereferenced.
  if (!claim_node) return std::unexpected(EngineError::substrate(std::move(claim_node.error())));
  if (!*claim_node) return std::unexpected(EngineError::unknown_document(claim.to_string()));
  auto text = claims::text_attr(**claim_node);
  if (!text)
    return std::unexpected(EngineError::bad_request("node " + claim.to_string() +
                                                    " has no `text` attr; cannot use as NLI hypothesis"));

  ReadPhase out{.hypothesis = std::move(*text), .pairs = {}};
  out.pairs.reserve(spans.size());
  for (auto span : spans) {
    auto node = (*store)->get_node(span);
    if (!node) return std::unexpected(EngineError::substrate(std::move(node.error())));
    if (!*node) return std::unexpected(EngineError::unknown_document(span.to_string()));
    // A span without usable text still gets a pair, with an empty premise, where a claim without
    // text is refused. Skipping it would shift the later pairs: with three spans and no text in
    // the second, pairs[2] must still belong to spans[2]. out.hypothesis is read again on each
    // pass, so it must not be moved from here.
    out.pairs.push_back(ml::NliPair{.premise = claims::evidence_text(**node).value_or(""), .hypothesis = out.hypothesis});
  }
  return out;
}

}  // namespace

std::expected<ScoreResponse, EngineError> score_faithfulness(OperationHost& host, hg::WorkspaceId workspace,
                                                             const ScoreRequest& request, std::stop_token stop) {
  auto claim = hg::NodeId::parse(request.claim_id);
  if (!claim)
    return std::unexpected(
        EngineError::bad_request("claim_id: " + hg::HypergraphError::invalid_ulid(claim.error()).message()));
  std::vector<hg::NodeId> spans;
  spans.reserve(request.span_ids.size());
  for (const auto& entry : request.span_ids) {
    auto span = hg::NodeId::parse(entry);
    if (!span)
      return std::unexpected(EngineError::bad_request("span_id " + entry + ": " +
                                                      hg::HypergraphError::invalid_ulid(span.error()).message()));
    spans.push_back(*span);
  }

  // An unknown workspace ends the call here, before any text is read or the scorer runs. The
  // registry is kept for the batch built after the scoring.
  auto registry = host.ensure_workspace(workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  auto texts = read_texts(host, workspace, *claim, spans);
  if (!texts) return std::unexpected(std::move(texts.error()));

  // No registry lock is held from here until the write phase: the scorer may
  // take long and other operations must go on meanwhile.
  const auto scorer = host.nli_scorer();
  // Read once, so that all edges and observations of the call name the same model; the edge ids
  // depend on it.
  const std::string model = scorer->model_id();
  // In bounded calls: a long list of spans must not outgrow one deadline.
  auto scores = ml::score_in_calls(*scorer, texts->pairs, stop);
  if (!scores) return std::unexpected(EngineError::ml(std::move(scores.error())));

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  ScoreResponse response;
  response.observations.reserve(spans.size());
  WriteBatch batch(workspace, *registry);
  // A pair its call answered no score for gets no edge and no observation.
  for (std::size_t i = 0; i < std::min(scores->size(), spans.size()); ++i) {
    // Skipping leaves i in step with both lists: scores {a, none, c} for spans {s0, s1, s2} give
    // observations for s0 and s2, and edges_minted 2.
    if (!(*scores)[i]) continue;
    const auto& score = *(*scores)[i];
    claims::EdgeDraft observation = claims::faithfulness_observation(
        *claim, spans[i], model,
        {.entailment = score.entailment, .neutral = score.neutral, .contradiction = score.contradiction, .label = score.label});
    // Taken before the draft is moved into the batch, as its id must not be read afterwards.
    const std::string edge_id = observation.id.to_string();
    if (auto added = batch.add(std::move(observation)); !added)
      return std::unexpected(EngineError::substrate(std::move(added.error())));
    // Stops at the largest 32-bit value instead of wrapping round to 0.
    if (response.edges_minted < std::numeric_limits<std::uint32_t>::max()) ++response.edges_minted;
    response.observations.push_back(
        FaithfulnessObservation{.span_id = spans[i].to_string(), .edge_id = edge_id, .score = score, .model = model});
  }
  // All observations of the call or none: an edge already stored counts.
  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));
  return response;
}

void write_json(common::JsonOut& out, const ScoreResponse& response) {
  // With no observations the array is still written, as [], followed by an edges_minted of 0.
  out.begin_object().key("observations").begin_array();
  for (const auto& o : response.observations) {
    out.begin_object().key("span_id").str(o.span_id).key("edge_id").str(o.edge_id).key("score");
    write_nli_score(out, o.score);
    out.key("model").str(o.model).end_object();
  }
  out.end_array().key("edges_minted").uint(response.edges_minted).end_object();
}

}  // namespace velmora::daemon::engine
