#pragma once
#include <string>
#include <string_view>

namespace hypergraph_core::internal {

// The text between double quotes with \" \\ \t \r \n \0 escaped and other
// control characters (C0, DEL, C1) and the line and paragraph separators
// written as \u{hex}; everything else unchanged.
[[nodiscard]] std::string debug_quote(std::string_view s);

}  // namespace hypergraph_core::internal
