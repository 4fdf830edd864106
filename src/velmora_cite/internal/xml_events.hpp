#pragma once
// Service feeds read as a stream of events by libxml2's SAX2 parser. Nothing
// is loaded and nothing is declared: no network, no external subset, and
// entity declarations are parsed but never stored, so no reference expands
// (a document type declaration cannot inject text or blow up). The declared
// encoding is ignored: the text is UTF-8 already, as the HTTP layer decoded
// it. Comments, CDATA sections and processing instructions (the XML
// declaration included) give no event; they end a run of text.
#include <functional>
#include <string_view>

namespace velmora::cite::internal {

struct XmlEvent {
  enum class Kind { Start, End, Empty, Text };
  Kind kind = Kind::Text;
  // Element name exactly as written, prefix included (Start, End, Empty).
  std::string_view name;
  // The character data between two pieces of markup, references resolved,
  // with space, tab, CR and LF trimmed from both ends. A run holding a
  // reference to anything but the five predefined entities or a character
  // gives an empty text; a blank run gives no event.
  std::string_view text;
};

enum class XmlReadEnd {
  EndOfInput,  // the text ended, with or without elements still open
  Stopped,     // the handler asked to stop
  Rejected,    // the parser refused the markup (cut off, mismatched, not XML)
};

// Calls `on_event` for each event in document order until it returns false,
// the input ends or the markup is rejected; nothing after that point is
// parsed. An empty-element tag gives Empty alone. Undeclared namespace
// prefixes are not errors (names stay as written). Elements nest at most
// 256 deep; deeper is Rejected. Thread-safe: each call has its own parser.
[[nodiscard]] XmlReadEnd read_xml_events(std::string_view document,
                                         const std::function<bool(const XmlEvent&)>& on_event);

}  // namespace velmora::cite::internal
