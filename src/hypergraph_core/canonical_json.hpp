#pragma once
// Canonical JSON: the byte form every content hash is computed over.
//
//   value   = null | true | false | int | double | string | array | object
//   int     = decimal digits, '-' first when negative
//   double  = shortest round-trip digits; positional for decimal exponents
//             -5..15 ("1.5", "100.0", "0.00001"), else "1e+16", "1e-6";
//             0.0 and -0.0; a non-finite double (never read from text) is null
//   string  = '"' bytes '"' escaping only '"', '\\' and U+0000..U+001F
//             (\b \t \n \f \r, else \u00xx lower-case)
//   object  = '{' members sorted by the bytes of their keys, at every depth '}'
//   no whitespace anywhere
//
// Pure functions; thread-safe.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::hypergraph_core {

// Appends the canonical form of `value` to `out`. Cannot fail.
void write_canonical_json(const nlohmann::json& value, std::string& out);

// The canonical form of `value` as a new string.
[[nodiscard]] std::string canonical_json(const nlohmann::json& value);

// Appends the canonical form of a double (the number rule above).
void write_canonical_double(double value, std::string& out);

// 64 lower-case hex characters of the BLAKE3 digest of `canonical_bytes`.
[[nodiscard]] std::string content_hash(std::string_view canonical_bytes);

}  // namespace velmora::hypergraph_core
