// Explanation phrases and their lookup in the bound nodes' text.
#include <gtest/gtest.h>

#include "velmora_claims/findings_consistency.hpp"

namespace velmora::claims {
namespace {

using Phrases = std::vector<std::string>;

// Phrases come back in lower case, sorted and without repeats. Neighbouring capitalised words join
// into one phrase, even over a comma, so "Smith, Jones" gives "smith jones"; a spaced dash parts
// them. Common words such as "The", "is" and "Will" drop out, as do "RH" and the lone "4", while
// "3.2" stays. Lower-casing follows Unicode, including the final sigma.
TEST(FindingPhrasesTest, Extraction) {
  struct Case {
    const char* explanation;
    Phrases want;
  } cases[] = {
      {"", {}},
      {"It is so.", {}},
      {"The claim is wrong.", {"claim", "wrong"}},
      {"Lemma 3.2 contradicts Theorem 4", {"3.2", "contradicts", "lemma", "theorem"}},
      {"The Riemann Hypothesis (RH) fails", {"fails", "riemann hypothesis"}},
      {"state-of-the-art", {"state-of-the-art"}},
      {"Alpha \u2014 Beta", {"alpha", "beta"}},
      {"\u00dcber alles", {"alles", "\u00fcber"}},
      {"Will Smith", {"smith"}},
      {"value value VALUE", {"value"}},
      {"Smith, Jones agree", {"agree", "smith jones"}},
      {"(GPT-4), don't x/y", {"don't", "gpt-4", "x/y"}},
      {"\u039f\u0394\u039f\u03a3 word", {"word", "\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
      {"New\u3000York  rocks", {"new york", "rocks"}},
      {"art start", {"art", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.explanation);
    EXPECT_EQ(extract_explanation_phrases(c.explanation), c.want);
  }
}

// Each phrase is looked for as a plain substring of the lower-cased surface, so "art" is found
// inside "start". Spaces are not collapsed in the surface: "riemann  hypothesis" with two spaces
// does not hold the phrase with one. No phrases at all means Skipped, not Consistent, and a
// divergent result lists just the phrases not found.
TEST(FindingPhrasesTest, Check) {
  struct Case {
    const char* explanation;
    const char* surface;
    L4Status status;
    Phrases divergent;
  } cases[] = {
      {"It is so.", "anything", L4Status::Skipped, {}},
      {"Theorem holds", "THE THEOREM HOLDS ", L4Status::Consistent, {}},
      {"Riemann Hypothesis", "riemann  hypothesis ", L4Status::Divergent, {"riemann hypothesis"}},
      {"Riemann Hypothesis", "on the riemann hypothesis ", L4Status::Consistent, {}},
      {"claim wrong", "", L4Status::Divergent, {"claim", "wrong"}},
      {"art", "start ", L4Status::Consistent, {}},
      {"first second", "a first ", L4Status::Divergent, {"second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.explanation);
    auto r = check_explanation_consistency(c.explanation, c.surface);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.divergent_phrases, c.divergent);
  }
}

// Calls add to the same string, each string text followed by one space that keeps the words of two
// nodes apart. A numeric text or attributes that are an array add nothing, not even the space.
TEST(FindingPhrasesTest, SurfaceTextTakesStringTextOnly) {
  std::string surface;
  velmora::hypergraph_core::Node with_text{.id = {}, .workspace_id = {}, .kind = *velmora::hypergraph_core::SchemaKind::make("a.b"),
                                  .schema_version = {}, .attrs = {{"text", "Alpha"}}, .i18n = {},
                                  .content_hash = {}, .created_at = 0, .created_by = {}};
  auto numeric = with_text;
  numeric.attrs = {{"text", 5}};
  auto not_object = with_text;
  not_object.attrs = nlohmann::json::array();
  append_surface_text(surface, with_text);
  append_surface_text(surface, numeric);
  append_surface_text(surface, not_object);
  append_surface_text(surface, with_text);
  EXPECT_EQ(surface, "Alpha Alpha ");
}

}  // namespace
}  // namespace velmora::claims
