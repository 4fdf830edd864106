#pragma once
// The store's side of velmora::sqlite: its errors as HypergraphError, and
// columns read with the checks (and texts) of the store's row readers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "hypergraph_core/error.hpp"
#include "velmora_sqlite/error.hpp"
#include "velmora_sqlite/statement.hpp"

namespace velmora::hypergraph_core::internal {

// Storage with SQLite's text and code.
[[nodiscard]] HypergraphError storage(const velmora::sqlite::Error& e);

// Column `i` as text; a failure text when its storage class is not TEXT or
// its bytes are not UTF-8. `name` names the column in that text. The view
// lasts until the next step of `s`.
[[nodiscard]] std::expected<std::string_view, std::string> text_at(const velmora::sqlite::Statement& s, int i,
                                                                   std::string_view name);
// Column `i` as a 64-bit integer; a failure text unless it is INTEGER.
[[nodiscard]] std::expected<std::int64_t, std::string> int64_at(const velmora::sqlite::Statement& s, int i,
                                                                std::string_view name);

}  // namespace velmora::hypergraph_core::internal
