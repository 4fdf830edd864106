/*
 * Checks kind texts and writes the debug, JSON and plain text forms of kinds and schema versions;
 * SchemaKind::make runs the check before it builds a kind.
 */
#include "hypergraph_core/records.hpp"

#include "velmora_common/log.hpp"

namespace velmora::hypergraph_core {

bool is_valid_schema_kind(std::string_view text) {
  // Only the first dot counts: "a.b." passes, since its first dot is at 1, while ".a.b" fails at 0
  // and "ab." fails because 2 + 1 equals its size of 3.
  auto dot = text.find('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != text.size();
}

std::expected<SchemaKind, HypergraphError> SchemaKind::make(std::string text) {
  if (!is_valid_schema_kind(text)) return std::unexpected(HypergraphError::malformed_schema_kind(std::move(text)));
  return SchemaKind(std::move(text));
}

std::string SchemaKind::debug() const { return "SchemaKind(" + velmora::log::debug_quote(text_) + ")"; }

nlohmann::json SchemaVersion::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  // Unsigned JSON integers, never doubles: the hash depends on it.
  j["major"] = static_cast<std::uint64_t>(major);
  j["minor"] = static_cast<std::uint64_t>(minor);
  return j;
}

std::string SchemaVersion::to_text() const { return std::to_string(major) + "." + std::to_string(minor); }

}  // namespace velmora::hypergraph_core
