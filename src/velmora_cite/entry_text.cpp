/*
 * Builds one string from an entry's title, authors and a caller's extra text. The authors are
 * joined first and trimmed as a whole, so blanks around a name inside the list stay.
 */
#include "velmora_cite/entry_text.hpp"

#include "velmora_common/utf8.hpp"

namespace velmora::cite {

std::string join_authors(std::span<const std::string> authors) {
  std::string out;
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += " and ";
    out += authors[i];
  }
  return out;
}

std::string entry_text(const Entry& entry, std::string_view extra) {
  const std::string authors = join_authors(entry.metadata.authors);
  std::string out(common::trim_white_space(entry.metadata.title));
  out += ' ';
  out += common::trim_white_space(authors);
  out += ' ';
  out += common::trim_white_space(extra);
  return out;
}

}  // namespace velmora::cite
