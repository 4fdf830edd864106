/*
 * Checks the pull-style XML reader, where the caller asks for one event at a time, and the
 * separate function that resolves references in text. The helper calls next() until it reports the
 * end or an error and lists what came before. The reader has no single-root rule: plain text and
 * several top-level elements are accepted.
 */
#include <gtest/gtest.h>

#include "velmora_cite/internal/xml_pull.hpp"

namespace velmora::cite::internal {
namespace {

// Events as short strings ("<a", "a/", "/a", "'text'"), ending in "!error"
// when the reader rejects the markup.
std::vector<std::string> events(std::string_view doc) {
  XmlPullReader reader(doc);
  std::vector<std::string> out;
  // The loop has two ways out: an error, which adds the marker, and Eof, which adds nothing. After
  // an error the reader is not asked again.
  for (;;) {
    auto e = reader.next();
    if (!e) {
      out.push_back("!error");
      return out;
    }
    switch (e->kind) {
      case XmlEvent::Kind::Start: out.push_back("<" + std::string(e->name)); break;
      case XmlEvent::Kind::Empty: out.push_back(std::string(e->name) + "/"); break;
      case XmlEvent::Kind::End: out.push_back("/" + std::string(e->name)); break;
      case XmlEvent::Kind::Text: out.push_back("'" + std::string(e->text) + "'"); break;
      case XmlEvent::Kind::Eof: return out;
    }
  }
}

using V = std::vector<std::string>;

// Elements still open at the end are accepted, but a closing tag must match the innermost open
// one. Text before a bad tag is delivered first, so "x</a>" gives 'x' and then the error, while a
// tag cut off at the end gives no start event.
TEST(XmlPullReader, EventsAndRejectedMarkup) {
  const struct {
    std::string name;
    std::string doc;
    V expect;
  } cases[] = {
      {"declaration, doctype, comment, pi skipped",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE f [ <!ENTITY e 'x>'> <!-- ] > --> ]><!-- c --><f><?pi x?></f>",
       {"<f", "/f"}},
      {"text trimmed, blank runs dropped, inner space kept",
       "<a>\n  one\n    two \t</a>\n<b> </b>", {"<a", "'one\n    two'", "/a", "<b", "/b"}},
      {"cdata and comments split text", "<t>A<![CDATA[<x>]]>B<!-- - -->C</t>", {"<t", "'A'", "'B'", "'C'", "/t"}},
      {"empty element, quoted >, prefixes", "<atom:link href='a>b' rel=\"x\"/><a:b></a:b>",
       {"atom:link/", "<a:b", "/a:b"}},
      {"end tag with trailing blank", "<a></a >", {"<a", "/a"}},
      {"unclosed elements end quietly", "<a><b>t", {"<a", "<b", "'t'"}},
      {"plain text", "no markup at all", {"'no markup at all'"}},
      {"mismatched end tag", "<a><b></a>", {"<a", "<b", "!error"}},
      {"end tag without start", "x</a>", {"'x'", "!error"}},
      {"tag cut off", "<a><b", {"<a", "!error"}},
      {"unterminated comment", "<a><!-- x", {"<a", "!error"}},
      {"unterminated cdata", "<a><![CDATA[x", {"<a", "!error"}},
      {"unknown declaration", "<!ELEMENT a ANY>", {"!error"}},
      {"nameless tag", "< a>", {"!error"}},
      {"< inside a tag", "<a <b>", {"!error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.doc), c.expect);
  }
}

// Resolution is all or nothing: one unknown or invalid reference makes the whole text nullopt, so
// "x &bogus; y" does not come back in part. A bare ampersand fails in the same way. Decimal and
// hexadecimal forms both work: 233 is hexadecimal E9, the letter é. The number of twenty nines
// does not fit in 64 bits and has to fail instead of wrapping to some valid character.
TEST(XmlPullReader, ReferenceResolution) {
  const struct {
    std::string raw;
    std::optional<std::string> expect;
  } cases[] = {
      {"a &lt;b&gt; &amp; &apos;c&quot;", "a <b> & 'c\""},
      {"Caf&#233; &#x1F600;", "Caf\u00e9 \U0001F600"},
      {"no references", "no references"},
      {"&nbsp;", std::nullopt},
      {"x &bogus; y", std::nullopt},
      {"AT&T", std::nullopt},
      {"&#0;", std::nullopt},
      {"&#xD800;", std::nullopt},
      {"&#x110000;", std::nullopt},
      {"&#99999999999999999999;", std::nullopt},
      {"&#;", std::nullopt},
      {"&#x12g;", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(resolve_references(c.raw), c.expect);
  }
}

}  // namespace
}  // namespace velmora::cite::internal
