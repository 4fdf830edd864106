#pragma once
// The engine's request record for claim authoring, read from the JSON object
// the handler writes out of the tool's arguments, so its defaults fill what
// the caller left out.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_claims/evidence_ref.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::daemon::engine {

// How a claim came to be; written as its lower-case name.
enum class ClaimProvenance { Typed, Manual, Ingested, Mined };

[[nodiscard]] std::string_view to_string(ClaimProvenance p);
// Exact, case-sensitive; "unknown variant `X`, expected one of `typed`,
// `manual`, `ingested`, `mined`" otherwise.
[[nodiscard]] std::expected<ClaimProvenance, std::string> claim_provenance_from_string(std::string_view text);

struct ClaimCreateRequest {
  std::string text;
  std::vector<claims::EvidenceRef> evidence;
  std::string kind{claims::kKindClaimAssertion};
  ClaimProvenance provenance = ClaimProvenance::Manual;
  bool verified = false;
  std::string lang = "en";
  std::optional<std::string> source_doc;     // null reads as absent
  std::optional<std::string> speaker_label;  // null reads as absent
};

// Reads the record with the strict reader's messages: "missing field
// `text`", "invalid type: integer `5`, expected a string", the evidence
// reader's messages, the provenance's unknown-variant message. Members it
// does not name are ignored; a value that is not an object is "invalid type:
// ..., expected struct ClaimCreateRequest".
[[nodiscard]] std::expected<ClaimCreateRequest, std::string> claim_create_request_from_json(
    const nlohmann::json& value);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string
// \"x\"", "sequence", "map": how the reader names a value it refused.
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

}  // namespace velmora::daemon::engine
