#pragma once
// A small pull tokenizer for service feeds. It never loads anything: no
// network, no external entities, and a document type declaration is skipped
// whole, so entities it defines are never expanded. Comments, CDATA
// sections and processing instructions (the XML declaration included) are
// skipped too. Text comes out raw; `resolve_references` decodes it.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cite::internal {

struct XmlEvent {
  enum class Kind { Start, End, Empty, Text, Eof };
  Kind kind = Kind::Eof;
  // Element name exactly as written, prefix included (Start, End, Empty).
  std::string_view name;
  // Text between two pieces of markup with space, tab, CR and LF trimmed
  // from both ends, references unresolved. Blank runs give no event.
  std::string_view text;
};

struct XmlError {
  std::size_t offset = 0;
  std::string message;
};

// Views into the document, which must outlive the reader and its events.
// End of input is Eof whether or not elements are still open; an end tag
// that closes no element or another element than the open one, and markup
// cut off or not closed, are errors. Not thread-safe.
class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view document) : doc_(document) {}
  [[nodiscard]] std::expected<XmlEvent, XmlError> next();

 private:
  [[nodiscard]] std::expected<XmlEvent, XmlError> markup();
  [[nodiscard]] std::expected<void, XmlError> skip_past(std::string_view terminator, std::string_view what);
  [[nodiscard]] std::expected<void, XmlError> skip_doctype();
  [[nodiscard]] XmlError error(std::string message) const { return {pos_, std::move(message)}; }

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// `raw` with the five predefined entities and decimal or hexadecimal
// character references replaced; none when it holds any other reference, a
// bare "&", or a reference to no valid character.
[[nodiscard]] std::optional<std::string> resolve_references(std::string_view raw);

}  // namespace velmora::cite::internal
