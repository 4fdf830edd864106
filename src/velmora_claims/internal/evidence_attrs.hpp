#pragma once
// The attributes of stored evidence nodes as resolution reads them: one
// reader per value, shared by the comparisons of a reference with a node and
// by the keys the nodes are found by, so both read a node alike.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::claims::internal {

// The member `name` of an object; null for a value that is no object or
// has no such member.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& obj, const char* name);
// The text of a string value; null for anything else.
[[nodiscard]] const std::string* string_value(const nlohmann::json* v);
// A non-negative JSON integer; none for a negative one, a fraction (a stored
// 3.0 too) or any other value.
[[nodiscard]] std::optional<std::uint64_t> index_value(const nlohmann::json* v);
// A number (integer or fraction) times 1000, rounded half away from zero and
// saturated to 32 bits (NaN gives 0); none for any other value.
[[nodiscard]] std::optional<std::int32_t> milli(const nlohmann::json* v);
// The first element of a non-empty array, as index_value reads it.
[[nodiscard]] std::optional<std::uint64_t> first_line(const nlohmann::json* v);

}  // namespace velmora::claims::internal
