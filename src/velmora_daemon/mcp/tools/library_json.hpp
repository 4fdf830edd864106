#pragma once
// A library entry as JSON text written member by member: its members keep
// the record's order (a JSON value would sort them).
#include <expected>
#include <string>

#include "velmora_cite/records.hpp"

namespace velmora::daemon::mcp {

// The entry as the reading tool returns it: the 13 members in record order,
// `supplements` only when there are some, date-times in RFC 3339 UTC with
// the fewest fraction digits. Fails with the writer's message when a path or
// a text is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> entry_json_text(const cite::Entry& entry);

}  // namespace velmora::daemon::mcp
