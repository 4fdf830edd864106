#include "velmora_daemon/engine/faithfulness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "velmora_claims/kinds.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_daemon/engine/write_batch.hpp"
#include "velmora_ml/calls.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;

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

hg::EdgeId faithfulness_edge_id(hg::NodeId claim, hg::NodeId span, std::string_view model) {
  common::Blake3Hasher hasher;
  hasher.update("faithfulness_observation");
  hasher.update(claim.to_string());
  hasher.update(":");
  hasher.update(span.to_string());
  hasher.update(":");
  hasher.update(model);
  const auto digest = hasher.finalize();
  std::array<std::uint8_t, 16> head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return hg::EdgeId::from_bytes(head);
}

namespace {

std::optional<std::string> string_attr(const hg::Node& node, const char* key) {
  if (!node.attrs.is_object()) return std::nullopt;
  auto it = node.attrs.find(key);
  if (it == node.attrs.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The stored attribute keeps the 32-bit value widened, so 0.9 is stored as
// 0.8999999761581421; JSON has no NaN, hence null.
nlohmann::json widened(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

struct ReadPhase {
  std::string hypothesis;
  std::vector<ml::NliPair> pairs;
};

std::expected<ReadPhase, EngineError> read_texts(const OperationHost& host, hg::WorkspaceId workspace,
                                                 hg::NodeId claim, const std::vector<hg::NodeId>& spans) {
  auto section = host.read_stores();
  auto store = section_store(section, workspace);
  if (!store) return std::unexpected(std::move(store.error()));

  auto claim_node = (*store)->get_node(claim);
  if (!claim_node) return std::unexpected(EngineError::substrate(std::move(claim_node.error())));
  if (!*claim_node) return std::unexpected(EngineError::unknown_document(claim.to_string()));
  auto text = string_attr(**claim_node, "text");
  if (!text)
    return std::unexpected(EngineError::bad_request("node " + claim.to_string() +
                                                    " has no `text` attr; cannot use as NLI hypothesis"));

  ReadPhase out{.hypothesis = std::move(*text), .pairs = {}};
  out.pairs.reserve(spans.size());
  for (auto span : spans) {
    auto node = (*store)->get_node(span);
    if (!node) return std::unexpected(EngineError::substrate(std::move(node.error())));
    if (!*node) return std::unexpected(EngineError::unknown_document(span.to_string()));
    auto premise = string_attr(**node, "text");
    if (!premise) premise = string_attr(**node, "canonical_path");
    out.pairs.push_back(ml::NliPair{.premise = premise.value_or(""), .hypothesis = out.hypothesis});
  }
  return out;
}

}  // namespace

std::expected<ScoreResponse, EngineError> score_faithfulness(OperationHost& host, hg::WorkspaceId workspace,
                                                             const ScoreRequest& request, ml::NliScorer& scorer,
                                                             std::stop_token stop) {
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

  auto registry = host.ensure_workspace(workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  auto texts = read_texts(host, workspace, *claim, spans);
  if (!texts) return std::unexpected(std::move(texts.error()));

  // No registry lock is held from here until the write phase: the scorer may
  // take long and other operations must go on meanwhile.
  const std::string model = scorer.model_id();
  // In bounded calls: a long list of spans must not outgrow one deadline.
  auto scores = ml::score_in_calls(scorer, texts->pairs, stop);
  if (!scores) return std::unexpected(EngineError::ml(std::move(scores.error())));

  const hg::SchemaKind kind = claims::static_kind(claims::kKindClaimFaithfulnessObservation);
  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  ScoreResponse response;
  response.observations.reserve(spans.size());
  WriteBatch batch(workspace, *registry);
  // A pair its call answered no score for gets no edge and no observation.
  for (std::size_t i = 0; i < std::min(scores->size(), spans.size()); ++i) {
    if (!(*scores)[i]) continue;
    const auto& score = *(*scores)[i];
    const hg::EdgeId id = faithfulness_edge_id(*claim, spans[i], model);
    nlohmann::json attrs = {{"entailment", widened(score.entailment)},
                            {"neutral", widened(score.neutral)},
                            {"contradiction", widened(score.contradiction)},
                            {"label", score.label},
                            {"model", model}};
    if (auto added = batch.add_edge(id, kind, *claim, spans[i], std::move(attrs), hg::PrincipalId::mint()); !added)
      return std::unexpected(EngineError::substrate(std::move(added.error())));
    if (response.edges_minted < std::numeric_limits<std::uint32_t>::max()) ++response.edges_minted;
    response.observations.push_back(
        FaithfulnessObservation{.span_id = spans[i].to_string(), .edge_id = id.to_string(), .score = score, .model = model});
  }
  // All observations of the call or none: an edge already stored counts.
  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));
  return response;
}

std::expected<std::string, std::string> to_json_text(const ScoreResponse& response) {
  common::JsonOut out;
  out.begin_object().key("observations").begin_array();
  for (const auto& o : response.observations) {
    out.begin_object().key("span_id").str(o.span_id).key("edge_id").str(o.edge_id).key("score");
    write_nli_score(out, o.score);
    out.key("model").str(o.model).end_object();
  }
  out.end_array().key("edges_minted").uint(response.edges_minted).end_object();
  return std::move(out).finish();
}

}  // namespace velmora::daemon::engine
