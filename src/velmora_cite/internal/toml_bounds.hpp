#pragma once
// The nesting guard the TOML reader runs before the parser, which builds,
// walks and frees tables by recursion with no bound on dotted keys or
// table headers.
#include <optional>
#include <string_view>

#include "velmora_cite/internal/toml_tree.hpp"

namespace velmora::cite::internal {

// A syntax error at the first place where `text` must nest deeper than
// common::kMaxNestingDepth (the root table counts as one level, each table,
// dotted key segment, array and inline table below it as one more);
// nullopt when no such place is seen. It reads keys, headers, strings and
// brackets only, and never refuses a document the tree check would accept:
// what it counts is never more than the depth the parser would build.
[[nodiscard]] std::optional<TomlSyntaxError> toml_nesting_fault(std::string_view text);

// "nesting deeper than 128 levels"
[[nodiscard]] std::string toml_nesting_message();

}  // namespace velmora::cite::internal
