#pragma once
// EvidenceRef: what an agent names as the evidence of a claim. On the wire
// it is an object tagged by "kind" ({"kind":"node_id","id":"..."}), or an
// array of the tag and the fields in order (["node_id","..."]).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::claims {

struct EvidenceRef {
  struct NodeId {
    std::string id;  // parsed as a ULID only during resolution
    friend bool operator==(const NodeId&, const NodeId&) = default;
  };
  struct PdfSpan {
    std::string path;
    std::uint32_t page = 0;
    std::int32_t y0_milli = 0;
    std::int32_t y1_milli = 0;
    friend bool operator==(const PdfSpan&, const PdfSpan&) = default;
  };
  struct CodePath {
    std::string canonical_path;
    friend bool operator==(const CodePath&, const CodePath&) = default;
  };
  struct DocPath {
    std::string file;
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0;
    friend bool operator==(const DocPath&, const DocPath&) = default;
  };
  struct LeanDecl {
    std::string project_key;
    std::string decl_path;
    friend bool operator==(const LeanDecl&, const LeanDecl&) = default;
  };

  std::variant<NodeId, PdfSpan, CodePath, DocPath, LeanDecl> value;
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// Decoding follows the usual strict reader rules, and its error texts are
// those of that reader: "missing field `id`", "duplicate field `kind`",
// "unknown variant `node`, expected one of `node_id`, `pdf_span`,
// `code_path`, `doc_path`, `lean_decl`", "invalid type: integer `5`,
// expected a string", "invalid value: integer `-1`, expected u32",
// "invalid length 1, expected struct variant EvidenceRef::PdfSpan with 4
// elements". Members a variant does not name are ignored. Thread-safe.

// From an in-memory JSON value (its members cannot repeat).
[[nodiscard]] std::expected<EvidenceRef, std::string> evidence_ref_from_json(const nlohmann::json& value);

// From JSON text; a repeated member is refused as a duplicate field. A text
// that is not JSON gives the JSON parser's message.
[[nodiscard]] std::expected<EvidenceRef, std::string> evidence_ref_from_text(std::string_view text);

// Every element of a JSON array, in order; the first failure ends it. A
// value that is not an array: "invalid type: ..., expected a sequence".
[[nodiscard]] std::expected<std::vector<EvidenceRef>, std::string> evidence_refs_from_json(const nlohmann::json& list);

}  // namespace velmora::claims
