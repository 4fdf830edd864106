#pragma once
// Strict JSON reading for service bodies: one value with optional
// surrounding whitespace, and an object key given twice fails the parse
// (nlohmann keeps the last one silently).
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::cite::internal {

[[nodiscard]] std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace velmora::cite::internal
