/*
 * Turns a JSON object into a ClaimCreateRequest, stopping at the first field it refuses and
 * returning that field's message as the error. Fields are read in a fixed order, text first and
 * speaker_label last, so a request with several bad fields reports just the earliest in that
 * order. An absent optional key leaves the struct's default in place. Errors are plain strings,
 * which the caller wraps in its own error type.
 */
#include "velmora_daemon/engine/claims_request.hpp"

#include <array>
#include <utility>

#include "hypergraph_core/canonical_json.hpp"
#include "velmora_common/log.hpp"

namespace velmora::daemon::engine {

namespace {

// Both directions of the name conversion read this table, so a new enumerator needs a row here, a
// larger array size and its name in the unknown-variant message below.
constexpr std::array<std::pair<ClaimProvenance, std::string_view>, 4> kProvenanceNames = {{
    {ClaimProvenance::Typed, "typed"},
    {ClaimProvenance::Manual, "manual"},
    {ClaimProvenance::Ingested, "ingested"},
    {ClaimProvenance::Mined, "mined"},
}};

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_string(const nlohmann::json& v) {
  // The type is tested first because get<std::string> throws on any other type, while this reader
  // reports errors by return value.
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// An optional text field: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> read_optional_string(const nlohmann::json& obj,
                                                                           const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  auto s = read_string(*it);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

std::string_view to_string(ClaimProvenance p) {
  for (const auto& [value, name] : kProvenanceNames)
    if (value == p) return name;
  // Reached when no row matches, so an enumerator left out of the table would be written as
  // "manual".
  return "manual";
}

std::expected<ClaimProvenance, std::string> claim_provenance_from_string(std::string_view text) {
  for (const auto& [value, name] : kProvenanceNames)
    if (name == text) return value;
  return std::unexpected("unknown variant " + std::string("`") + std::string(text) +
                         "`, expected one of `typed`, `manual`, `ingested`, `mined`");
}

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Unsigned values have their own case so that those above the signed 64-bit maximum, such as
    // 18446744073709551615, print unchanged.
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float: {
      std::string num;
      hypergraph_core::write_canonical_double(v.get<double>(), num);
      return "floating point `" + num + "`";
    }
    case T::string: return "string " + velmora::log::debug_quote(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

std::expected<ClaimCreateRequest, std::string> claim_create_request_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ClaimCreateRequest"));
  ClaimCreateRequest req;

  auto text = value.find("text");
  // The one required field. A null counts as present, so {"text":null} gives "invalid type: null,
  // expected a string" rather than the missing-field message.
  if (text == value.end()) return std::unexpected(std::string("missing field `text`"));
  auto t = read_string(*text);
  if (!t) return std::unexpected(std::move(t.error()));
  req.text = std::move(*t);

  if (auto ev = value.find("evidence"); ev != value.end()) {
    auto refs = claims::evidence_refs_from_json(*ev);
    if (!refs) return std::unexpected(std::move(refs.error()));
    req.evidence = std::move(*refs);
  }
  // Unlike source_doc and speaker_label, a null kind is refused. Whether the string is a valid
  // kind is not tested here.
  if (auto k = value.find("kind"); k != value.end()) {
    auto s = read_string(*k);
    if (!s) return std::unexpected(std::move(s.error()));
    req.kind = std::move(*s);
  }
  if (auto p = value.find("provenance"); p != value.end()) {
    // A number fails here as a wrong type, while a string such as "Typed" passes and is then
    // refused as an unknown variant, because names match by case.
    if (!p->is_string()) return std::unexpected(invalid_type(*p, "variant identifier"));
    auto prov = claim_provenance_from_string(p->get_ref<const std::string&>());
    if (!prov) return std::unexpected(std::move(prov.error()));
    req.provenance = *prov;
  }
  if (auto v = value.find("verified"); v != value.end()) {
    // Nothing is converted: the string "true" and the number 1 are both refused.
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
    req.verified = v->get<bool>();
  }
  if (auto l = value.find("lang"); l != value.end()) {
    auto s = read_string(*l);
    if (!s) return std::unexpected(std::move(s.error()));
    req.lang = std::move(*s);
  }
  auto doc = read_optional_string(value, "source_doc");
  if (!doc) return std::unexpected(std::move(doc.error()));
  req.source_doc = std::move(*doc);
  auto label = read_optional_string(value, "speaker_label");
  if (!label) return std::unexpected(std::move(label.error()));
  req.speaker_label = std::move(*label);
  return req;
}

}  // namespace velmora::daemon::engine
