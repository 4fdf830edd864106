#pragma once
// The descriptive text of an entry, as embedded and indexed, and the
// white-space trimming the Zotero mapping shares with it.
#include <span>
#include <string>
#include <string_view>

#include "velmora_cite/records.hpp"

namespace velmora::cite {

// `s` without the Unicode White_Space code points at both ends. Bytes that
// are not valid UTF-8 count as text, never as white space.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

// The author strings joined with " and ".
[[nodiscard]] std::string join_authors(std::span<const std::string> authors);

// "<title> <authors> <extra>", each part trimmed of Unicode white space; the
// two blanks between the parts are always written. Pure.
[[nodiscard]] std::string entry_text(const Entry& entry, std::string_view extra);

}  // namespace velmora::cite
