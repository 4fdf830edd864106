#pragma once
// The descriptive text of an entry, as embedded and indexed.
#include <span>
#include <string>
#include <string_view>

#include "velmora_cite/records.hpp"

namespace velmora::cite {

// The author strings joined with " and ".
[[nodiscard]] std::string join_authors(std::span<const std::string> authors);

// "<title> <authors> <extra>", each part trimmed of Unicode white space; the
// two blanks between the parts are always written. Pure.
[[nodiscard]] std::string entry_text(const Entry& entry, std::string_view extra);

}  // namespace velmora::cite
