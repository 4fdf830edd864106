#pragma once
// The one reader of JSON text that comes from outside the process: request
// lines, worker replies, service bodies, files on disk. It never builds a
// value nested deeper than `kMaxNestingDepth`, takes one value with nothing but
// white space around it, and refuses bytes that are not UTF-8 and NUL bytes
// (nlohmann alone takes a NUL as the end of input).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::common {

// How deep outside input may nest (JSON here, TOML in the entry reader): far
// above anything the formats we read use, and the usual default of JSON
// libraries. A value at depth 128 (the 128th open bracket) is accepted.
inline constexpr std::size_t kMaxNestingDepth = 128;

enum class JsonDuplicates {
  LastWins,  // a repeated member name keeps the last value (nlohmann's own way)
  Refuse,    // a repeated member name fails the read
  Record,    // last value kept, and each repeat listed in `JsonRead::duplicates`
};

struct JsonReadOptions {
  JsonDuplicates duplicates = JsonDuplicates::LastWins;
  // With Refuse: repeats in the outermost object keep the last value instead.
  bool top_level_last_wins = false;
};

// One member name that occurred more than once in the same object. `parent`
// is the JSON Pointer of that object ("" for the root).
struct JsonDuplicate {
  std::string parent;
  std::string key;
  friend bool operator==(const JsonDuplicate&, const JsonDuplicate&) = default;
};

template <class Json>
struct BasicJsonRead {
  Json value;
  std::vector<JsonDuplicate> duplicates;  // Record only, in the order they were met
};

// Reads one complete JSON text. The error describes the first fault and
// ends in its place, "<what> at line L column C"; it is valid UTF-8 whatever
// the input held. Faults besides the grammar's: nesting deeper than
// kMaxNestingDepth ("nesting deeper than 128 levels"), a NUL byte, a repeated
// member name under Refuse, and under Record more repeats than the input's
// own size can name. Time and memory are linear in the size of `text`.
// Thread-safe.
template <class Json>
[[nodiscard]] std::expected<BasicJsonRead<Json>, std::string> read_json_as(std::string_view text,
                                                                          const JsonReadOptions& options = {});

[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(std::string_view text,
                                                                   const JsonReadOptions& options = {});
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_ordered_json(
    std::string_view text, const JsonReadOptions& options = {});

// The checks read_json makes before the grammar's: no NUL byte and no
// bracket nested deeper than kMaxNestingDepth, with the same messages. For
// readers that drive nlohmann's SAX parser with a builder of their own.
[[nodiscard]] std::expected<void, std::string> check_json_bounds(std::string_view text);

// The escaped form of one JSON Pointer reference token ("~" as "~0", "/" as "~1").
[[nodiscard]] std::string pointer_token(std::string_view key);

// The duplicates whose parent lies at or below `prefix` (a JSON Pointer),
// re-rooted so that `prefix` becomes "", in their order.
[[nodiscard]] std::vector<JsonDuplicate> duplicates_below(const std::vector<JsonDuplicate>& all,
                                                          std::string_view prefix);

// The 32-bit float nearest to `d`, ties to even: a double beyond FLT_MAX is
// FLT_MAX up to the midpoint between FLT_MAX and 2^128 (2^128 - 2^103), and
// infinity from that midpoint on; likewise for negative ones.
[[nodiscard]] float nearest_f32(double d);
// Any JSON number as the nearest 32-bit float (an integer straight from
// its 64 bits, not through a double); absent for anything else.
[[nodiscard]] std::optional<float> json_f32(const nlohmann::json& v);

// The nesting depth of `value` (0 for a scalar), counted without recursion.
// For tests and checks before writing.
template <class Json>
[[nodiscard]] std::size_t json_depth(const Json& value);

}  // namespace velmora::common
