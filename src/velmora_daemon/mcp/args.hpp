#pragma once
// The argument record of every tool, decoded from a call's `arguments` object,
// and the JSON Schema (draft 2020-12) each record publishes as inputSchema.
//
// Decoding: keys are matched to field names exactly and unknown keys are
// skipped; a missing required field fails with "missing field `<name>`"; an
// optional field left out or given null is absent; lists with a default and
// `hybrid` take it when left out but refuse null; counts take non-negative
// integers only (5.0 and -1 are refused); enumerations take exactly their
// listed strings; a field given twice is refused. The first failure ends
// decoding. Several records are the domain's own requests, so a value goes
// from the call to the operation in one shape; a field the request gives a
// default of its own keeps it when left out or null. All of it is pure and
// thread-safe.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/ids.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/zotero_sync.hpp"
#include "velmora_claims/claim.hpp"
#include "velmora_claims/evidence_ref.hpp"
#include "velmora_claims/findings.hpp"
#include "velmora_daemon/engine/faithfulness.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/operations/feedback.hpp"

namespace velmora::daemon::mcp {

// The enumerations are the domain's own (claims::FindingSeverity,
// claims::EvidenceCoordKind, cite::IdentifierKind, cite::ZoteroSyncDirection),
// published under the names below; only the OCR block filter has no domain
// enumeration, the reader taking its text.
enum class OcrBlockKind { Text, Figure, Equation };

// The wire text of each value ("text", "figure", "equation").
[[nodiscard]] std::string_view to_string(OcrBlockKind v);

// One coordinate of a finding (published as EvidenceCoordArgs); decodes from
// {"kind", "value"} or from the two-element array [kind, value].
using EvidenceCoordArgs = claims::EvidenceCoord;

// Tools without input. Any object, or none, decodes to it.
struct EmptyArgs {};

struct LibraryListArgs {
  std::optional<std::uint64_t> limit;
};
struct LibraryGetEntryArgs {
  std::string key;
};
struct LibraryOcrBlocksArgs {
  std::string key;
  std::optional<std::uint64_t> page;
  std::optional<OcrBlockKind> kind;
};

struct RetrieveArgs {
  std::string query;
  std::optional<std::uint64_t> top_k;
  std::optional<float> lex_weight;
  std::optional<float> dense_weight;
  std::optional<std::uint64_t> nli_top_n;
};
// The claim id is read as a ULID and each evidence item as a reference while
// the arguments decode; either refusal is the tool's (ArgsError's kind).
struct GetProvenanceArgs {
  hypergraph_core::NodeId claim_id;
};
// Fields left out keep the request's defaults.
using AuthorClaimArgs = claims::ClaimCreateRequest;
struct CommitClaimArgs {
  hypergraph_core::NodeId claim_id;
  std::vector<claims::EvidenceRef> evidence;
};
using ScoreFaithfulnessArgs = engine::ScoreRequest;
using RegisterFindingArgs = claims::RegisterFindingRequest;
using RegisterNoFindingsArgs = claims::RegisterNoFindingsRequest;
struct ClaimVerifyArgs {
  std::string claim_id;
  std::optional<std::string> workspace;
};

struct CiteAddArgs {
  std::string id;
  cite::IdentifierKind id_type{};  // doi, arxiv or isbn
};
struct CiteSearchArgs {
  std::string query;
  std::optional<std::uint64_t> limit;
};
struct CiteSyncZoteroArgs {
  std::optional<cite::ZoteroSyncDirection> direction;
};
struct ClaimToCitationsArgs {
  std::string claim_text;
  std::optional<std::string> project;  // a directory path
  std::optional<std::uint64_t> k;
};

struct RustFindSymbolArgs {
  std::string workspace_root;
  std::string name;
  std::optional<std::string> kind;
};
struct RustFindImplsArgs {
  std::string workspace_root;
  std::string target;
};
struct RustFindReferencesArgs {
  std::string workspace_root;
  std::string target;
};
struct RustCitesArgs {
  std::string workspace_root;
  std::string target;
};
struct RustSemanticSearchArgs {
  std::string workspace_root;
  std::string query;
  std::optional<std::uint64_t> k;
  std::optional<std::string> kind;
};
struct RustListCratesArgs {
  std::string workspace_root;
};
struct RustStatsArgs {
  std::string workspace_root;
};
struct RagQueryArgs {
  std::string text;
  std::optional<std::string> corpus;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> k;
  bool hybrid = false;
};
struct CodeFindSymbolArgs {
  std::string name;
};
struct CodeSearchArgs {
  std::string query;
  std::optional<std::uint64_t> k;
};

struct ComposeArgs {
  std::string query;
  std::optional<std::uint64_t> top_k_per_layer;
  std::optional<std::string> workspace;
};

using ReportFeedbackArgs = operations::FeedbackInput;  // context: any value but null

// A call's `arguments` member as the transport read it: absent (or null)
// counts as an empty object. `duplicates` are the repeated member names found
// anywhere inside it, relative to it.
struct ToolArguments {
  std::optional<nlohmann::json> value;
  std::vector<DuplicateMember> duplicates;
};

// Why the arguments make no record. `kind` empty: they do not decode, and
// `message` is the decoder's text (without the "failed to deserialize
// parameters: " prefix, which the route adds). Otherwise they decode but the
// domain refuses a value (a claim id that is no ULID, an evidence item that
// is no reference, a provenance it does not name): `message` is the whole
// text ("invalid claim_id: ...", "bad claim args: ...", "bad evidence: ...")
// and `kind` the tool error's kind. Refusals are looked at only once every
// field has decoded, in field order.
struct ArgsError {
  std::string message;
  std::string_view kind;
  friend bool operator==(const ArgsError&, const ArgsError&) = default;
};

template <class Args>
[[nodiscard]] std::expected<Args, ArgsError> decode_args(const ToolArguments& arguments);

// The published schema, generated afresh.
template <class Args>
[[nodiscard]] nlohmann::json generate_input_schema();

// The published schema from the calling thread's cache: generated on the
// thread's first lookup of the type, then the same shared object each time.
template <class Args>
[[nodiscard]] std::shared_ptr<const nlohmann::json> cached_input_schema();

}  // namespace velmora::daemon::mcp
