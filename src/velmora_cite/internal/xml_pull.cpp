/*
 * Walks an XML text once from front to back and hands out one event per call, with names and texts
 * as views into that text, not copies. `next` takes runs of text itself and leaves whatever begins
 * with "<" to `markup`, which returns a tag's event or steps over the construct. Between calls
 * `pos_` keeps the place and `open_` the names of the elements still open, against which end tags
 * are checked. References stay as written in the events; decoding them with `resolve_references`
 * is a separate step for the caller.
 */
#include "velmora_cite/internal/xml_pull.hpp"

#include <algorithm>
#include <cstdint>

#include "velmora_common/utf8.hpp"

namespace velmora::cite::internal {

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// The Char production of XML 1.0.
bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes what stands between "&#" and ";": "x41" gives 4 * 16 + 1 = 65 and "65" gives 6 * 10 + 5
// = 65, both "A". Only a small "x" marks hexadecimal. No digits, a foreign character or a value
// that is no XML character, such as 0 or a surrogate, gives none.
std::optional<std::uint32_t> char_reference(std::string_view body) {
  const bool hex = body.starts_with('x');
  if (hex) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : body) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return std::nullopt;  // also keeps the product from overflowing
  }
  if (!xml_char(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> resolve_references(std::string_view raw) {
  std::string out;
  // A reference is never shorter than the bytes it stands for ("&#9;" is four bytes for one), so
  // this is enough for the whole result.
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    // Replacements go to `out` and are not scanned again, so "&amp;lt;" becomes "&lt;" and not
    // "<". Without an "&", `amp` is npos and this takes all that is left.
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
    const std::size_t semi = raw.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(0, semi);
    raw.remove_prefix(semi + 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.starts_with('#')) {
      auto c = char_reference(name.substr(1));
      if (!c) return std::nullopt;
      common::append_utf8(out, *c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::expected<XmlEvent, XmlError> XmlPullReader::next() {
  while (pos_ < doc_.size()) {
    if (doc_[pos_] != '<') {
      // Without another "<" the search gives npos, the largest value, and the minimum turns it
      // into the end of the document.
      const std::size_t end = std::min(doc_.find('<', pos_), doc_.size());
      const std::string_view text = trim_xml_space(doc_.substr(pos_, end - pos_));
      pos_ = end;
      if (!text.empty()) return XmlEvent{XmlEvent::Kind::Text, {}, text};
      continue;
    }
    auto event = markup();
    if (!event || event->kind != XmlEvent::Kind::Eof) return event;
  }
  // `pos_` stays at the end, so further calls give Eof again.
  return XmlEvent{};
}

// One piece of markup at `pos_`. Skipped constructs come back as Eof, which
// `next` takes as "keep going".
std::expected<XmlEvent, XmlError> XmlPullReader::markup() {
  const std::string_view rest = doc_.substr(pos_);
  if (rest.starts_with("<!--")) {
    // Stepping over the opener first keeps its own dashes from counting as part of the terminator:
    // "<!-->" is still an open comment.
    pos_ += 4;
    if (auto r = skip_past("-->", "comment"); !r) return std::unexpected(r.error());
    return XmlEvent{};
  }
  if (rest.starts_with("<![CDATA[")) {
    pos_ += 9;
    if (auto r = skip_past("]]>", "CDATA section"); !r) return std::unexpected(r.error());
    // The section's content is dropped, and the text on its two sides comes out as two Text
    // events.
    return XmlEvent{};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    if (auto r = skip_doctype(); !r) return std::unexpected(r.error());
    return XmlEvent{};
  }
  // Must come after the three tests above, whose constructs begin with "<!" too.
  if (rest.starts_with("<!")) return std::unexpected(error("unknown markup declaration"));
  if (rest.starts_with("<?")) {
    pos_ += 2;
    if (auto r = skip_past("?>", "processing instruction"); !r) return std::unexpected(r.error());
    return XmlEvent{};
  }
  if (rest.starts_with("</")) {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return std::unexpected(error("end tag is not closed"));
    // Blanks are allowed behind the name but not before it: "</a >" gives "a", while "</ a>" keeps
    // its blank and fails the next test.
    std::string_view name = rest.substr(2, close - 2);
    while (!name.empty() && xml_space(name.back())) name.remove_suffix(1);
    if (name.empty() || name.find_first_of(" \t\r\n<") != std::string_view::npos)
      return std::unexpected(error("malformed end tag"));
    if (open_.empty()) return std::unexpected(error("end tag </" + std::string(name) + "> closes no element"));
    if (open_.back() != name)
      return std::unexpected(error("end tag </" + std::string(name) + "> does not match <" +
                                   std::string(open_.back()) + ">"));
    open_.pop_back();
    pos_ += close + 1;
    return XmlEvent{XmlEvent::Kind::End, name, {}};
  }

  // A start or empty-element tag; a ">" inside a quoted attribute value does
  // not close it.
  std::size_t i = 1;
  // Holds the open quote character, or 0 outside a value. In <a b="x>y"> the first ">" is passed
  // over and the loop stops at i = 10, so the content is the nine characters between the brackets.
  char quote = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return std::unexpected(error("\"<\" inside a tag"));
    } else if (c == '>') {
      break;
    }
  }
  if (i == rest.size()) return std::unexpected(error("tag is not closed"));
  const std::string_view content = rest.substr(1, i - 1);
  // Attributes are neither checked nor reported; the name ends at the first blank or slash.
  const std::string_view name = content.substr(0, content.find_first_of(" \t\r\n/"));
  if (name.empty()) return std::unexpected(error("tag without a name"));
  pos_ += i + 1;
  // An empty element is not put on `open_`, as no end tag will follow to take it off. A slash
  // inside a quoted last value does not count, because the content then ends in the quote.
  if (content.ends_with('/')) return XmlEvent{XmlEvent::Kind::Empty, name, {}};
  open_.push_back(name);
  return XmlEvent{XmlEvent::Kind::Start, name, {}};
}

// Searches from `pos_` and leaves it just behind the terminator. On failure `pos_` does not move,
// so the error's offset lies right behind the opener the caller stepped over.
std::expected<void, XmlError> XmlPullReader::skip_past(std::string_view terminator, std::string_view what) {
  const std::size_t end = doc_.find(terminator, pos_);
  if (end == std::string_view::npos) return std::unexpected(error(std::string(what) + " is not closed"));
  pos_ = end + terminator.size();
  return {};
}

// The internal subset in brackets may hold quoted text and comments with
// any character, so only a ">" outside all of them ends the declaration.
std::expected<void, XmlError> XmlPullReader::skip_doctype() {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 9;
  // In <!DOCTYPE r [<!ENTITY a "]>">]> the quoted "]>" is ignored, the next ">" still has a depth
  // of 1, and only the last one, after "]" has brought it back to 0, ends the declaration.
  int brackets = 0;
  char quote = 0;
  while (i < doc_.size()) {
    const char c = doc_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (doc_.substr(i).starts_with("<!--")) {
      // Comments are jumped over whole, since an apostrophe in one would otherwise open a quote
      // and hide the real end.
      const std::size_t end = doc_.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      pos_ = i + 1;
      return {};
    }
    ++i;
  }
  return std::unexpected(XmlError{start, "document type declaration is not closed"});
}

}  // namespace velmora::cite::internal
