/*
 * Reads single values out of a node's JSON attributes. Null pointers pass through as "no value",
 * so the result of member can go straight into the other readers. Returned pointers refer into the
 * caller's JSON and last only as long as it does.
 */
#include "velmora_claims/internal/evidence_attrs.hpp"

#include <cmath>
#include <limits>

namespace velmora::claims::internal {

using nlohmann::json;

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_value(const json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> index_value(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A value built from a signed integer is held as signed even when positive, so 5 can arrive by
  // either branch.
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int32_t> milli(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double scaled = std::round(v->get<double>() * 1000.0);
  // NaN fails both range tests below and would reach the cast, which is undefined for it. Example
  // of the normal path: 12.3456 scales to 12345.6 and gives 12346.
  if (std::isnan(scaled)) return 0;
  if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

std::optional<std::uint64_t> first_line(const json* v) {
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  return index_value(&(*v)[0]);
}

}  // namespace velmora::claims::internal
