#pragma once
// Strict JSON reading for service bodies through the bounded reader: one
// value with optional surrounding whitespace, nesting at most 128 deep, and an
// object key given twice fails the parse (nlohmann keeps the last one silently).
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::cite::internal {

// With `top_level_duplicates_last_wins`, a key repeated in the outermost
// object keeps its later member instead of failing.
[[nodiscard]] std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                              bool top_level_duplicates_last_wins = false);

}  // namespace velmora::cite::internal
