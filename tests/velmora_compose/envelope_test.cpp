/*
 * Checks the JSON envelope around a command's output, and the reading of a workspace id from
 * .velmora/workspace.json. The envelope test starts from an almost empty value, fills it, then
 * takes parts away again, comparing text each time, so its steps build on each other. The id tests
 * write one file after another into a temporary directory and compare the id or the full error.
 * Problems with the file are reported as an unavailable layer whose message names the path.
 */
#include "velmora_compose/envelope.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include "support/repeat_text.hpp"
#include "support/temp_dir.hpp"

using velmora::test_support::repeat;

namespace velmora::compose {
namespace {

namespace fs = std::filesystem;

TEST(Envelope, EveryMemberInOrderAndAbsentOnesLeftOut) {
  Envelope e;
  e.meta.command = "compose";
  // With just the command set, the success flag and the two version members appear by default and
  // the rest is absent.
  EXPECT_EQ(*common::json_text(e), R"({"ok":true,"meta":{"command":"compose","schema_version":"1","velmora_version":"0.1.2"}})");

  e.verdict = Verdict{Verdict::Kind::Unknown, "why"};
  e.data = EvidencePack{};
  Diagnostic d;
  d.range = SourceRange{"a.rs", {1, 2}, {3, 4}};
  d.severity = DiagnosticSeverity::Warning;
  // Codes are padded to four digits behind the E, so 7 gives E0007; the longer 12345 below is
  // written whole.
  d.code = 7;
  d.source = "s";
  d.message = "m";
  d.related = {RelatedInformation{SourceRange{"b.rs", {0, 0}, {0, 1}}, "r"}};
  // Has neither a range nor related entries, and both members vanish from its JSON, whereas the
  // first diagnostic shows them.
  e.diagnostics = {d, Diagnostic{std::nullopt, DiagnosticSeverity::Hint, 12345, "t", "n", {}}};
  // Becomes one string and not an object: the parts are joined by colons, with the last one after
  // an @.
  e.evidence = EvidenceLocator{"lean", "proj", "decl", "v2"};
  e.meta.elapsed_ms = 9;
  e.meta.timestamp = "2026-01-02T03:04:05Z";
  EXPECT_EQ(*common::json_text(e),
            R"({"ok":true,"verdict":{"kind":"unknown","reason":"why"},"data":{"query":"","semantic":{"hits":[],)"
            R"("status":{"kind":"ok"}},"code":{"hits":[],"status":{"kind":"ok"}},"lean":{"hits":[],"status":)"
            R"({"kind":"ok"}},"meta":{"elapsed_ms_per_layer":{"semantic":0,"code":0,"lean":0}}},"diagnostics":)"
            R"([{"range":{"file":"a.rs","start":{"line":1,"character":2},"end":{"line":3,"character":4}},)"
            R"("severity":"warning","code":"E0007","source":"s","message":"m","related":[{"location":{"file":)"
            R"("b.rs","start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":"r"}]},)"
            R"({"severity":"hint","code":"E12345","source":"t","message":"n"}],"evidence":"lean:proj:decl@v2",)"
            R"("meta":{"command":"compose","schema_version":"1","velmora_version":"0.1.2","elapsed_ms":9,)"
            R"("timestamp":"2026-01-02T03:04:05Z"}})");

  // Without its last part the locator ends after the declaration, with no @ left behind.
  e.evidence->d.reset();
  // An empty reason is dropped from the verdict, leaving the kind alone.
  e.verdict = Verdict{Verdict::Kind::Flagged, ""};
  auto text = *common::json_text(e);
  EXPECT_NE(text.find(R"("verdict":{"kind":"flagged"})"), std::string::npos);
  EXPECT_NE(text.find(R"("evidence":"lean:proj:decl")"), std::string::npos);

  // C3 opens a two-byte character that does not follow, so the text is not UTF-8 and the whole
  // envelope fails to serialize.
  e.meta.command = "\xc3";
  EXPECT_FALSE(common::json_text(e).has_value());
}

TEST(Envelope, TimestampIsWholeSecondsInUtc) {
  // The instant is not known beforehand, so the shape is what gets tested. The pattern must match
  // the entire text, which rules out a fraction or a numeric offset.
  EXPECT_TRUE(std::regex_match(envelope_timestamp_now(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

TEST(ResolveWorkspaceId, ReadsThePlainIdOnly) {
  const test_support::TempDir tmp("wsjson");
  const fs::path& root = tmp.path();
  const fs::path file = root / ".velmora" / "workspace.json";
  fs::create_directories(file.parent_path());
  struct Row {
    const char* content;
    // Holds either the id or the exact error, so one comparison covers both outcomes.
    std::expected<std::string, ComposeError> expected;
  };
  const std::vector<Row> rows = {
      {R"({"id": "01HZX", "other": 1})", "01HZX"},
      {R"({"id": 42})", std::unexpected(ComposeError::unavailable(file.string() + " has no `id` field"))},
      {R"([{"id": "x"}])", std::unexpected(ComposeError::unavailable(file.string() + " has no `id` field"))},
      {R"({"id": "../x"})",
       std::unexpected(ComposeError::unavailable("malformed " + file.string() + ": workspace id is not a plain name"))},
      {R"({"id": ""})",
       std::unexpected(ComposeError::unavailable("malformed " + file.string() + ": workspace id is not a plain name"))},
      {R"({"id": "a\u0000b"})",
       std::unexpected(ComposeError::unavailable("malformed " + file.string() + ": workspace id is not a plain name"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the next line reads it.
    std::ofstream(file, std::ios::trunc) << row.content;
    EXPECT_EQ(resolve_workspace_id(root), row.expected);
  }
  // A directory in the file's place cannot be read.
  fs::remove(file);
  // The file had to be removed first, as a directory cannot be made where a file stands.
  fs::create_directories(file);
  auto dir = resolve_workspace_id(root);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), ComposeError::unavailable("could not read " + file.string() + ": Is a directory"));
}

TEST(ResolveWorkspaceId, NestingPastTheLimitIsMalformed) {
  const test_support::TempDir tmp("wsjson");
  const fs::path& root = tmp.path();
  const fs::path file = root / ".velmora" / "workspace.json";
  fs::create_directories(file.parent_path());
  for (std::size_t times : {10, 100, 1000}) {
    // The depths are 1280, 12800 and 128000, all past the limit of 128. The deepest would strain a
    // parser that recursed to the end before checking.
    const std::size_t d = 128 * times;
    // Brackets and braces are balanced, so depth is the sole reason to refuse the text. The good
    // id comes before the deep part, and must not be returned on its own.
    for (const auto& deep : {repeat("[", d) + repeat("]", d), repeat(R"({"a":)", d) + "1" + repeat("}", d)}) {
      SCOPED_TRACE(deep.substr(0, 8) + " x" + std::to_string(times));
      std::ofstream(file, std::ios::trunc) << R"({"id": "01HZX", "other": )" << deep << "}";
      auto got = resolve_workspace_id(root);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ComposeError::Kind::Unavailable);
      // message() puts "layer unavailable: " in front of the reason; just the beginning is
      // compared, which leaves the rest of the text free.
      EXPECT_TRUE(got.error().message().starts_with("layer unavailable: malformed " + file.string() + ": nesting deeper than 128 levels"))
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace velmora::compose
