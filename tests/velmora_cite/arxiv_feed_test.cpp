/*
 * Hands Atom text to parse_arxiv_feed and compares the whole result, a record or its absence, with
 * an expected ArxivEntry; a last test turns one entry into Metadata. Most inputs are a fragment
 * wrapped by entry() and then feed(), so that just the fragment varies, while cases about a
 * DOCTYPE, a prefixed element or truncation spell out the document themselves. The tables share no
 * state between rows, and SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include "velmora_cite/arxiv.hpp"

namespace velmora::cite {
namespace {

// The feed's own title and link come before the entries, so wrapped cases also check that a title
// outside an entry is ignored: feed("") must give no record, and an entry without a title must
// give "" rather than the query title.
std::string feed(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
         "  <title type=\"html\">ArXiv Query: id_list=x</title>\n"
         "  <link href=\"http://arxiv.org/api/query\" rel=\"self\"/>\n" +
         entries + "</feed>\n";
}

// The body goes in unescaped, which lets a case pass broken markup on purpose.
std::string entry(const std::string& body) { return "  <entry>\n" + body + "\n  </entry>\n"; }

ArxivEntry make(std::string title, std::vector<std::string> authors, std::optional<std::uint32_t> year) {
  return ArxivEntry{std::move(title), std::move(authors), year};
}

TEST(ArxivFeed, FirstEntryStateMachine) {
  // feed() declares no arxiv prefix, so this also requires that prefixed elements inside an entry
  // are passed over without their namespace being resolved.
  const std::string paper = entry(
      "    <id>http://arxiv.org/abs/2101.00001v2</id>\n"
      "    <published>2021-01-01T18:59:59Z</published>\n"
      "    <title>Attention Is\n      All You Need</title>\n"
      "    <author><name>Ashish Vaswani</name></author>\n"
      "    <author>\n      <name>Noam Shazeer</name>\n      <arxiv:affiliation>G</arxiv:affiliation>\n    </author>\n"
      "    <link href=\"http://arxiv.org/abs/2101.00001v2\" rel=\"alternate\"/>\n"
      "    <arxiv:primary_category term=\"cs.CL\"/>");
  // The line break and indent inside the title are expected unchanged; trimming touches the ends
  // alone, as the "A <!-- c -->" row shows by giving "A" from "A ".
  const ArxivEntry expected = make("Attention Is\n      All You Need", {"Ashish Vaswani", "Noam Shazeer"}, 2021);

  const struct {
    std::string name;
    std::string text;
    // nullopt means no usable entry. An entry that lacks fields is still a record, with an empty
    // title, no authors or no year. A mismatched end tag discards a title already read, whereas
    // input that simply ends after the title keeps it.
    std::optional<ArxivEntry> expect;
  } cases[] = {
      {"one entry", feed(paper), expected},
      {"two entries give the first", feed(paper + entry("<title>Second</title>")), expected},
      {"nothing after the first entry is read", feed(paper) + "</mismatch><", expected},
      {"no entry", feed(""), std::nullopt},
      {"plain text", "Rate exceeded.", std::nullopt},
      {"empty body", "", std::nullopt},
      {"author without a name adds none; two names keep the last",
       feed(entry("<author><email>x@y</email></author><author><name>A</name><name>B</name></author>")),
       make("", {"B"}, std::nullopt)},
      {"an empty name still counts", feed(entry("<author><name>&bogus;</name></author>")),
       make("", {""}, std::nullopt)},
      {"unknown entity empties its text only", feed(entry("<title>A <!-- c --> &nbsp; B</title>")),
       make("A", {}, std::nullopt)},
      {"predefined and numeric references", feed(entry("<title>Caf&#233; &amp; &lt;Bar&gt;</title>")),
       make("Caf\u00e9 & <Bar>", {}, std::nullopt)},
      {"entity from an internal subset is not expanded",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE feed [<!ENTITY t 'Injected'>]>\n<feed>" + entry("<title>&t;</title>") +
           "</feed>",
       make("", {}, std::nullopt)},
      {"nested entity declarations expand nothing",
       "<!DOCTYPE feed [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]><feed>" + entry("<title>&b;</title>") +
           "</feed>",
       make("", {}, std::nullopt)},
      {"references after an unknown one still resolve",
       feed(entry("<summary>&nbsp;</summary><title>A &amp; B</title>")), make("A & B", {}, std::nullopt)},
      {"cdata skipped", feed(entry("<title><![CDATA[Hidden]]>Shown</title>")), make("Shown", {}, std::nullopt)},
      {"only the entry's own title", feed(entry("<source><title>S</title></source><title>T</title>")),
       make("T", {}, std::nullopt)},
      {"a nested element ends the title text", feed(entry("<title>A<b>B</b>C</title>")),
       make("A", {}, std::nullopt)},
      {"prefixed entry is no entry", "<feed><atom:entry><title>T</title></atom:entry></feed>", std::nullopt},
      {"empty-element entry opens nothing", feed("<entry/>"), std::nullopt},
      {"mismatched end tag after the title", feed(entry("<title>T</title><author><name>A</author>")), std::nullopt},
      {"markup cut off inside the entry", feed(entry("<title>T</title><published")), std::nullopt},
      {"truncated after the title keeps what was read", "<feed><entry><title>T</title><summary>x",
       make("T", {}, std::nullopt)},
      {"error entry is no record",
       feed(entry("<id>http://arxiv.org/api/errors#incorrect_id_format_for_1234</id><title>Error</title>"
                  "<summary>incorrect id format for 1234</summary><author><name>arXiv api core</name></author>")),
       std::nullopt},
      {"a paper titled Error is kept", feed(entry("<id>http://arxiv.org/abs/1</id><title>Error</title>")),
       make("Error", {}, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_arxiv_feed(c.text), c.expect);
  }
}

// The year is the first four bytes read as an unsigned number. "+199-01-01" gives "+199" and so
// 199, while "-199", "20x9" and the three-byte "201" give no year.
TEST(ArxivFeed, PublishedYear) {
  const struct {
    std::string published;
    std::optional<std::uint32_t> expect;
  } cases[] = {
      {"2019-06-12T17:57:01Z", 2019u}, {"1999", 1999u},         {"+199-01-01", 199u},
      {"abcd-01-01", std::nullopt},     {"201", std::nullopt},   {"20x9", std::nullopt},
      {"-199", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    auto e = parse_arxiv_feed(feed(entry("<published>" + c.published + "</published>")));
    // An unreadable year leaves the entry in place, so the record must exist before its year is
    // compared.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->year, c.expect);
  }
  // A later published text replaces the year, clears it, or (too short, or
  // cut inside a character) leaves it.
  auto two = [](const std::string& second) {
    // The first element sets 2020, so the returned year shows what the second one did to it. The
    // dereference needs no check because a bad date does not drop the entry.
    return parse_arxiv_feed(feed(entry("<published>2020</published><published>" + second + "</published>")))->year;
  };
  EXPECT_EQ(two("2021"), 2021u);
  EXPECT_EQ(two("abcd"), std::nullopt);
  EXPECT_EQ(two("20"), 2020u);
  // In UTF-8 the last letter takes two bytes, making five in all, so a cut after four would split
  // it.
  EXPECT_EQ(two("202\u00e9"), 2020u);
  // Only the entry's own published element counts.
  EXPECT_EQ(parse_arxiv_feed(feed(entry("<x><published>2020</published></x>")))->year, std::nullopt);
}

TEST(ArxivFeed, RecordFromEntry) {
  // ArxivEntry has no identifier, so the caller passes the one to record.
  Metadata m = arxiv_to_metadata(make("T", {"A B"}, 2020), "2101.00001v2");
  EXPECT_EQ(m.type, EntryType::Preprint);
  EXPECT_EQ(m.title, "T");
  EXPECT_EQ(m.authors, std::vector<std::string>{"A B"});
  EXPECT_EQ(m.year, 2020u);
  EXPECT_EQ(m.arxiv_id, "2101.00001v2");
  // Undoing the five fields set by the conversion must leave a default Metadata, which catches a
  // sixth field being filled by mistake. A field added to the conversion has to be reset here too.
  Metadata rest = m;
  rest.type = EntryType::Misc;
  rest.title.clear();
  rest.authors.clear();
  rest.year.reset();
  rest.arxiv_id.reset();
  EXPECT_EQ(rest, Metadata{});
}

}  // namespace
}  // namespace velmora::cite
