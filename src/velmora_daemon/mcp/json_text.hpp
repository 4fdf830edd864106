#pragma once
// Reading and writing JSON text at the protocol boundary. Numbers keep their
// kind: non-negative integers read as uint64, negative ones as int64, anything
// with a fraction or exponent (or beyond 64 bits) as double.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_common/json_read.hpp"

namespace velmora::daemon::mcp {

// One member name that occurred more than once in the same object. `parent` is
// the JSON Pointer of that object ("" for the root); the value kept is the
// last one given.
using DuplicateMember = common::JsonDuplicate;

// `duplicates` in the order they were met.
using ParsedJson = common::BasicJsonRead<nlohmann::json>;

// Parses one complete JSON text (nothing but white space may follow it)
// through the shared bounded reader, noting repeated member names. The error
// is the reader's description of the first fault, valid UTF-8 whatever the
// input held. Thread-safe.
[[nodiscard]] std::expected<ParsedJson, std::string> parse_json_text(std::string_view text);

// The duplicates whose parent lies at or below `prefix` (a JSON Pointer),
// re-rooted so that `prefix` becomes "".
using common::duplicates_below;

// Compact JSON text (no white space, members in byte order of their names).
// Fails with the writer's message when a string is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> write_json_text(const nlohmann::json& value);

// The escaped form of one JSON Pointer reference token ("~" as "~0", "/" as "~1").
using common::pointer_token;

}  // namespace velmora::daemon::mcp
