/*
 * Checks the callback-driven XML reader by turning its events into short strings and comparing
 * whole sequences. The helper's callback records each event and can end the read by returning
 * false; the way the read ended becomes a last marker. Events delivered before a rejection stay in
 * the list, so the expectations also fix how far the reader gets before it gives up.
 */
#include <gtest/gtest.h>

#include "velmora_cite/internal/xml_events.hpp"

namespace velmora::cite::internal {
namespace {

// Events as short strings ("<a", "a/", "/a", "'text'"), then "!rejected" or
// "!stopped" when the read ended so.
std::vector<std::string> events(std::string_view doc, std::size_t stop_after = SIZE_MAX) {
  std::vector<std::string> out;
  auto end = read_xml_events(doc, [&](const XmlEvent& e) {
    switch (e.kind) {
      case XmlEvent::Kind::Start: out.push_back("<" + std::string(e.name)); break;
      case XmlEvent::Kind::Empty: out.push_back(std::string(e.name) + "/"); break;
      case XmlEvent::Kind::End: out.push_back("/" + std::string(e.name)); break;
      case XmlEvent::Kind::Text: out.push_back("'" + std::string(e.text) + "'"); break;
    }
    // The event that reaches the bound is already recorded: with stop_after 4 the fourth event is
    // kept and the read ends after it. The default of SIZE_MAX never stops a read.
    return out.size() < stop_after;
  });
  // A normal end adds no marker, so a list without one means that the whole document was accepted.
  if (end == XmlReadEnd::Rejected) out.push_back("!rejected");
  if (end == XmlReadEnd::Stopped) out.push_back("!stopped");
  return out;
}

using V = std::vector<std::string>;

TEST(XmlEvents, EventsAndRejectedMarkup) {
  // Text outside the root element is not reported: "x</a>" gives only the rejection. A tag cut off
  // at the end still delivers its start event first. The NUL case passes its length of 10, since
  // the string would otherwise end at the NUL.
  const struct {
    std::string name;
    std::string doc;
    V expect;
  } cases[] = {
      {"declaration, doctype, comment, pi skipped",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE f [ <!ENTITY e 'x>'> <!-- ] > --> ]><!-- c --><f><?pi x?></f>",
       {"<f", "/f"}},
      {"text trimmed, blank runs dropped, inner space kept",
       "<r><a>\n  one\n    two \t</a>\n<b> </b></r>", {"<r", "<a", "'one\n    two'", "/a", "<b", "/b", "/r"}},
      {"cdata and comments split text", "<t>A<![CDATA[<x>]]>B<!-- - -->C</t>", {"<t", "'A'", "'B'", "'C'", "/t"}},
      {"empty element, quoted >, undeclared prefixes", "<r><atom:link href='a>b' rel=\"x\"/><a:b></a:b></r>",
       {"<r", "atom:link/", "<a:b", "/a:b", "/r"}},
      {"end tag with trailing blank", "<a></a >", {"<a", "/a"}},
      {"unclosed elements end quietly", "<a><b>t", {"<a", "<b", "'t'"}},
      {"declared encoding ignored", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xc3\xa9</a>",
       {"<a", "'caf\xc3\xa9'", "/a"}},
      {"plain text", "no markup at all", {"!rejected"}},
      {"empty document", "", {"!rejected"}},
      {"mismatched end tag", "<a><b></a>", {"<a", "<b", "!rejected"}},
      {"end tag without start", "x</a>", {"!rejected"}},
      {"tag cut off", "<a><b", {"<a", "<b", "!rejected"}},
      {"lone < at the end", "<a><b>T</b><", {"<a", "<b", "'T'", "/b", "!rejected"}},
      {"unterminated comment", "<a><!-- x", {"<a", "!rejected"}},
      {"unterminated cdata", "<a><![CDATA[x", {"<a", "!rejected"}},
      {"unknown declaration", "<!ELEMENT a ANY>", {"!rejected"}},
      {"nameless tag", "< a>", {"!rejected"}},
      {"< inside a tag", "<a <b>", {"!rejected"}},
      {"not UTF-8", "<a>caf\xff</a>", {"<a", "!rejected"}},
      {"NUL inside the text", std::string("<a>x\0y</a>", 10), {"<a", "!rejected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.doc), c.expect);
  }
}

// XML predefines only lt, gt, amp, apos and quot. Another well-formed name, such as nbsp, is no
// error but blanks the whole run around it, so "x &bogus; y" loses its x and y too.
TEST(XmlEvents, ReferencesInText) {
  const struct {
    std::string raw;
    std::string expect;
  } cases[] = {
      {"a &lt;b&gt; &amp; &apos;c&quot;", "'a <b> & 'c\"'"},
      {"Caf&#233; &#x1F600;", "'Caf\u00e9 \U0001F600'"},
      {"no references", "'no references'"},
      {"&nbsp;", "''"},
      {"x &bogus; y", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(events("<t>" + c.raw + "</t>"), (V{"<t", c.expect, "/t"}));
  }
  // A bare "&" and references to no character are not XML.
  for (const char* raw : {"AT&T", "&#0;", "&#xD800;", "&#x110000;", "&#99999999999999999999;", "&#;", "&#x12g;"}) {
    // Among these are a surrogate, D800, and 110000, one past the highest code point, 10FFFF. Only
    // the last entry is compared, so events delivered before the rejection do not matter.
    SCOPED_TRACE(raw);
    EXPECT_EQ(events(std::string("<t>") + raw + "</t>").back(), "!rejected");
  }
  // An unknown reference empties its own run only, and later predefined ones
  // still resolve.
  EXPECT_EQ(events("<r><a>&bogus;</a><b>x &amp; y</b></r>"),
            (V{"<r", "<a", "''", "/a", "<b", "'x & y'", "/b", "/r"}));
}

TEST(XmlEvents, NothingAfterAStopIsParsed) {
  // The mismatched tag after the stop is never reached.
  EXPECT_EQ(events("<a><b>t</b></x>", 4), (V{"<a", "<b", "'t'", "/b", "!stopped"}));
  // The same document without a stop is rejected, which proves that the first read ended before
  // the bad tag and did not merely tolerate it.
  EXPECT_EQ(events("<a><b>t</b></x>"), (V{"<a", "<b", "'t'", "/b", "!rejected"}));
}

// Unclosed elements end quietly, so only depth can reject the 300 open tags. For 100 tags a size
// of exactly 100 means one start event each and no marker, which places the bound somewhere from
// 100 up to 299.
TEST(XmlEvents, NestingPastTheParsersBoundIsRejected) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  EXPECT_EQ(events(deep).back(), "!rejected");
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "<x>";
  EXPECT_EQ(events(fine).size(), 100u);
}

}  // namespace
}  // namespace velmora::cite::internal
