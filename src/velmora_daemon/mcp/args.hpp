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
// decoding. All of it is pure and thread-safe.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {

enum class FindingSeverityArg { Critical, Warning, Info };
enum class EvidenceCoordKindArg { Page, Line, FigureId, EquationId, SectionId };
enum class CiteAddIdType { Doi, Arxiv, Isbn };
enum class ZoteroDirection { Pull, Push, Both };
enum class OcrBlockKind { Text, Figure, Equation };

// The wire text of each value ("critical", "figure_id", ...).
[[nodiscard]] std::string_view to_string(FindingSeverityArg v);
[[nodiscard]] std::string_view to_string(EvidenceCoordKindArg v);
[[nodiscard]] std::string_view to_string(CiteAddIdType v);
[[nodiscard]] std::string_view to_string(ZoteroDirection v);
[[nodiscard]] std::string_view to_string(OcrBlockKind v);

// One coordinate of a finding; decodes from {"kind", "value"} or from the
// two-element array [kind, value].
struct EvidenceCoordArgs {
  EvidenceCoordKindArg kind{};
  std::string value;
};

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
struct GetProvenanceArgs {
  std::string claim_id;
};
struct AuthorClaimArgs {
  std::string text;
  std::vector<nlohmann::json> evidence;  // raw; the claims tool reads each as an evidence reference
  std::optional<std::string> kind;
  std::optional<std::string> provenance;
  std::optional<std::string> lang;
  std::optional<bool> verified;
  std::optional<std::string> source_doc;
  std::optional<std::string> speaker_label;
};
struct CommitClaimArgs {
  std::string claim_id;
  std::vector<nlohmann::json> evidence;
};
struct ScoreFaithfulnessArgs {
  std::string claim_id;
  std::vector<std::string> span_ids;
};
struct RegisterFindingArgs {
  std::string agent;
  std::string explanation;
  FindingSeverityArg severity{};
  std::vector<EvidenceCoordArgs> evidence_coords;
  std::optional<std::string> claim_id;
  std::vector<std::string> span_ids;
  std::optional<std::string> rule_id;
};
struct RegisterNoFindingsArgs {
  std::string agent;
  std::string scope_summary;
  std::vector<std::string> scope_node_ids;
};
struct ClaimVerifyArgs {
  std::string claim_id;
  std::optional<std::string> workspace;
};

struct CiteAddArgs {
  std::string id;
  CiteAddIdType id_type{};
};
struct CiteSearchArgs {
  std::string query;
  std::optional<std::uint64_t> limit;
};
struct CiteSyncZoteroArgs {
  std::optional<ZoteroDirection> direction;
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

struct ReportFeedbackArgs {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<nlohmann::json> context;  // any value but null
};

// A call's `arguments` member as the transport read it: absent (or null)
// counts as an empty object. `duplicates` are the repeated member names found
// anywhere inside it, relative to it.
struct ToolArguments {
  std::optional<nlohmann::json> value;
  std::vector<DuplicateMember> duplicates;
};

// The record, or the decoder's message (without the "failed to deserialize
// parameters: " prefix, which the route adds).
template <class Args>
[[nodiscard]] std::expected<Args, std::string> decode_args(const ToolArguments& arguments);

// The published schema, generated afresh.
template <class Args>
[[nodiscard]] nlohmann::json generate_input_schema();

// The published schema from the calling thread's cache: generated on the
// thread's first lookup of the type, then the same shared object each time.
template <class Args>
[[nodiscard]] std::shared_ptr<const nlohmann::json> cached_input_schema();

}  // namespace velmora::daemon::mcp
