#include "velmora_daemon/engine/claims_author.hpp"

#include <array>
#include <utility>
#include <vector>

#include "hypergraph_core/canonical_json.hpp"
#include "velmora_claims/derive.hpp"
#include "velmora_claims/kinds.hpp"
#include "velmora_claims/resolve.hpp"
#include "velmora_common/blake3.hpp"
#include "velmora_daemon/engine/claims_principal.hpp"
#include "velmora_daemon/engine/write_batch.hpp"

namespace velmora::daemon::engine {

namespace hg = hypergraph_core;
using claims::ClaimsError;

namespace {

constexpr std::array<std::pair<ClaimProvenance, std::string_view>, 4> kProvenanceNames = {{
    {ClaimProvenance::Typed, "typed"},
    {ClaimProvenance::Manual, "manual"},
    {ClaimProvenance::Ingested, "ingested"},
    {ClaimProvenance::Mined, "mined"},
}};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`, advancing it; a malformed byte reads as
// itself, which is never white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::string_view to_string(ClaimProvenance p) {
  for (const auto& [value, name] : kProvenanceNames)
    if (value == p) return name;
  return "manual";
}

std::expected<ClaimProvenance, std::string> claim_provenance_from_string(std::string_view text) {
  for (const auto& [value, name] : kProvenanceNames)
    if (name == text) return value;
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `typed`, `manual`, `ingested`, `mined`");
}

bool is_blank_claim_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

nlohmann::json claim_attrs(const ClaimCreateRequest& req, hg::PrincipalId speaker) {
  nlohmann::json attrs = nlohmann::json::object();
  attrs["text"] = req.text;
  attrs["speaker"] = speaker.to_string();
  attrs["provenance"] = std::string(to_string(req.provenance));
  attrs["verified"] = req.verified;
  attrs["lang"] = req.lang;
  attrs["source_doc"] = req.source_doc ? nlohmann::json(*req.source_doc) : nlohmann::json(nullptr);
  return attrs;
}

hg::NodeId claim_node_id(hg::WorkspaceId workspace, const ClaimCreateRequest& req, hg::PrincipalId speaker,
                         const nlohmann::json& attrs) {
  const std::string discriminator = req.source_doc ? *req.source_doc : speaker.to_string();
  const std::string key =
      workspace.to_string() + "::claim::" + discriminator + "::" + common::blake3_hex(req.text);
  return claims::derive_node_id(key, hg::canonical_json(attrs));
}

std::expected<hg::NodeId, EngineError> author_claim(OperationHost& host, hg::WorkspaceId workspace,
                                                    const ClaimCreateRequest& req, std::stop_token stop) {
  auto registry = check_workspace(host, workspace);
  if (!registry) return std::unexpected(std::move(registry.error()));

  hg::PrincipalId speaker = hg::PrincipalId::mint();
  if (req.speaker_label) {
    // Before the kind check and the exclusive section, so a new label's row
    // stays when the call fails later; the read section only keeps the store
    // in place while its connection does the label's SQL.
    auto labels = host.read_stores();
    auto store = section_store(labels, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    auto labelled = principal_for_label(**store, *req.speaker_label);
    if (!labelled) return std::unexpected(EngineError::claims(std::move(labelled.error())));
    speaker = *labelled;
  }

  auto kind = hg::SchemaKind::make(req.kind);
  if (!kind) return std::unexpected(EngineError::bad_request("kind: " + kind.error().message()));

  auto write = WriteSection::begin(host, workspace, stop);
  if (!write) return std::unexpected(std::move(write.error()));

  if (is_blank_claim_text(req.text))
    return std::unexpected(EngineError::claims(ClaimsError::invalid_shape("text is empty")));

  // A record that does not build is a bad claim, not a store failure.
  auto bad_claim = [](hg::HypergraphError e) { return EngineError::claims(ClaimsError::substrate(std::move(e))); };
  const nlohmann::json attrs = claim_attrs(req, speaker);
  const hg::NodeId claim_id = claim_node_id(workspace, req, speaker, attrs);
  WriteBatch batch(workspace, *registry);
  if (auto added = batch.add_node(claim_id, *kind, attrs, speaker, WriteBatch::Index::Yes); !added)
    return std::unexpected(bad_claim(std::move(added.error())));

  // Everything resolves and builds before the one write, so a bad
  // reference leaves no partial claim behind.
  const hg::SchemaKind edge_kind = claims::static_kind(claims::kKindClaimEvidencedBy);
  for (const auto& ref : req.evidence) {
    auto target = claims::resolve_evidence(ref, write->store(), workspace);
    if (!target) return std::unexpected(EngineError::claims(std::move(target.error())));
    if (target->record) batch.add_node(std::move(*target->record));
    if (auto added = batch.add_edge(edge_kind, claim_id, target->id, {{"role", "supports"}, {"manual", true}}, speaker);
        !added)
      return std::unexpected(bad_claim(std::move(added.error())));
  }

  // A sync that fails (the worker gone or past its deadline) leaves a whole
  // claim, which the next start indexes.
  if (auto committed = write->commit(batch); !committed) return std::unexpected(std::move(committed.error()));
  return claim_id;
}

}  // namespace velmora::daemon::engine
