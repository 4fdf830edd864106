#pragma once
// A strict JSON reader into nlohmann::json values, for the store's stored
// attrs and i18n texts. It exists because nlohmann's own parser costs
// several times more than reading the row from SQLite.
//
// Same value model as the canonical writer: an integer without fraction or
// exponent is int64 (negative) or uint64 when it fits, anything else a
// double ("-0" is the double -0.0); later duplicate keys win. Whitespace
// around the value is allowed, anything after it is an error; nesting deeper
// than 128 is refused. The input must be UTF-8 (the store checks it first).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hypergraph_core::internal {

// The value, or an error text such as "expected `:` at line 1 column 7".
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(std::string_view text);

}  // namespace hypergraph_core::internal
