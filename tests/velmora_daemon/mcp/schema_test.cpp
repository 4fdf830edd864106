// Published schemas and the tools/list result, byte for byte against golden
// files. Set VELMORA_WRITE_GOLDEN=1 to rewrite them (then review the diff).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/make_server.hpp"
#include "velmora_daemon/mcp/methods.hpp"
#include "velmora_daemon/mcp/router.hpp"

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The path leads into the source tree, so a rewrite changes the files kept there and not copies in
// a build directory.
const fs::path kGolden = fs::path(VELMORA_SOURCE_DIR) / "tests/velmora_daemon/mcp/golden";

// Compares the text with the file or, when asked to, writes it there. Writing returns before any
// comparison, so a rewriting run passes whatever the text is. The newline added to the file is
// added again to the expected text when comparing.
void expect_golden(const fs::path& file, const std::string& text) {
  // Only the exact value 1 rewrites; unset, empty or 0 compares. The null check has to come first,
  // as a std::string cannot be made from a null pointer.
  if (const char* w = std::getenv("VELMORA_WRITE_GOLDEN"); w && std::string(w) == "1") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text << "\n";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // In a helper this ASSERT leaves only the helper, so a missing file fails its own row and the
  // caller goes on to the next.
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), text + "\n") << file;
}

// The name does three jobs: it labels the trace, it must equal the title in the schema, and it
// names the golden file.
struct SchemaRow {
  const char* name;
  json (*generate)();
};

// A record type is compared with a schema file of its own only once it has a row here.
const SchemaRow kSchemas[] = {
    {"EmptyArgs", generate_input_schema<EmptyArgs>},
    {"LibraryListArgs", generate_input_schema<LibraryListArgs>},
    {"LibraryGetEntryArgs", generate_input_schema<LibraryGetEntryArgs>},
    {"LibraryOcrBlocksArgs", generate_input_schema<LibraryOcrBlocksArgs>},
    {"RetrieveArgs", generate_input_schema<RetrieveArgs>},
    {"GetProvenanceArgs", generate_input_schema<GetProvenanceArgs>},
    {"AuthorClaimArgs", generate_input_schema<AuthorClaimArgs>},
    {"CommitClaimArgs", generate_input_schema<CommitClaimArgs>},
    {"ScoreFaithfulnessArgs", generate_input_schema<ScoreFaithfulnessArgs>},
    {"RegisterFindingArgs", generate_input_schema<RegisterFindingArgs>},
    {"RegisterNoFindingsArgs", generate_input_schema<RegisterNoFindingsArgs>},
    {"ClaimVerifyArgs", generate_input_schema<ClaimVerifyArgs>},
    {"CiteAddArgs", generate_input_schema<CiteAddArgs>},
    {"CiteSearchArgs", generate_input_schema<CiteSearchArgs>},
    {"CiteSyncZoteroArgs", generate_input_schema<CiteSyncZoteroArgs>},
    {"ClaimToCitationsArgs", generate_input_schema<ClaimToCitationsArgs>},
    {"RustFindSymbolArgs", generate_input_schema<RustFindSymbolArgs>},
    {"RustFindImplsArgs", generate_input_schema<RustFindImplsArgs>},
    {"RustFindReferencesArgs", generate_input_schema<RustFindReferencesArgs>},
    {"RustCitesArgs", generate_input_schema<RustCitesArgs>},
    {"RustSemanticSearchArgs", generate_input_schema<RustSemanticSearchArgs>},
    {"RustListCratesArgs", generate_input_schema<RustListCratesArgs>},
    {"RustStatsArgs", generate_input_schema<RustStatsArgs>},
    {"RagQueryArgs", generate_input_schema<RagQueryArgs>},
    {"CodeFindSymbolArgs", generate_input_schema<CodeFindSymbolArgs>},
    {"CodeSearchArgs", generate_input_schema<CodeSearchArgs>},
    {"ComposeArgs", generate_input_schema<ComposeArgs>},
    {"ReportFeedbackArgs", generate_input_schema<ReportFeedbackArgs>},
};

TEST(InputSchemas, MatchGoldenFiles) {
  for (const auto& row : kSchemas) {
    SCOPED_TRACE(row.name);
    const json schema = row.generate();
    // A schema without a title reads as an empty string, which fails the comparison instead of
    // throwing.
    EXPECT_EQ(schema.value("title", ""), row.name);
    expect_golden(kGolden / "schemas" / (std::string(row.name) + ".json"), schema.dump());
  }
}

TEST(InputSchemas, ToolsListMatchesGoldenFile) {
  testing::Client client(make_mcp_server({}));
  auto result = client.call("tools/list", json({{"cursor", "x"}}));
  ASSERT_TRUE(result.has_value());
  expect_golden(kGolden / "tools_list.json", result->dump());
}

TEST(InputSchemas, ExamplesFromTheRecordDeclarations) {
  // A few published forms spelled out where the golden files are hard to read.
  EXPECT_EQ(generate_input_schema<CiteSearchArgs>()["properties"]["limit"].dump(),
            R"({"default":null,"description":"Cap on the number of results (default 50, min 1, max 200).",)"
            R"("format":"uint","minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(generate_input_schema<CiteSyncZoteroArgs>()["properties"]["direction"].dump(),
            R"({"anyOf":[{"$ref":"#/$defs/ZoteroDirection"},{"type":"null"}],"description":"Defaults to `pull`."})");
  EXPECT_EQ(generate_input_schema<ReportFeedbackArgs>()["properties"]["context"].size(), 2u);
  const json finding = generate_input_schema<RegisterFindingArgs>();
  // This is an array comparison, so the order of the names counts as well as the names.
  EXPECT_EQ(finding["required"], json({"agent", "explanation", "severity", "evidence_coords"}));
  EXPECT_EQ(finding["$defs"].size(), 3u);
  EXPECT_EQ(finding["properties"]["severity"], json({{"$ref", "#/$defs/FindingSeverityArg"}}));
  // When no member is required the key is left out altogether, not written as an empty array.
  EXPECT_FALSE(generate_input_schema<LibraryListArgs>().contains("required"));
  EXPECT_FALSE(generate_input_schema<CiteSyncZoteroArgs>().contains("required"));
  const json empty = generate_input_schema<EmptyArgs>();
  EXPECT_FALSE(empty.contains("properties"));
  EXPECT_FALSE(empty.contains("required"));
  EXPECT_EQ(empty["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // The two records both have a member called evidence but publish it differently: one form
  // carries a default and the other does not.
  EXPECT_TRUE(generate_input_schema<CommitClaimArgs>()["properties"]["evidence"].contains("default"));
  EXPECT_FALSE(generate_input_schema<AuthorClaimArgs>()["properties"]["evidence"].contains("default"));
}

// The pointers are compared, not the contents, because equal schemas built twice would also have
// equal contents.
TEST(InputSchemas, CachedPerThreadAndSharedByRouters) {
  // Holding this pointer to the end keeps the schema alive, so its address cannot be reused and
  // the later comparison of addresses means what it says.
  auto a = cached_input_schema<RagQueryArgs>();
  EXPECT_EQ(a.get(), cached_input_schema<RagQueryArgs>().get());

  const ToolRouter r1 = tool_router();
  const ToolRouter r2 = tool_router();
  EXPECT_EQ(r1.find("velmora_rag_query")->descriptor.input_schema.get(),
            r2.find("velmora_rag_query")->descriptor.input_schema.get());
  // Sharing goes by the argument type and not by the tool, so two tools of one router can point to
  // the same schema.
  EXPECT_EQ(r1.find("cite_status")->descriptor.input_schema.get(),
            r1.find("update_status")->descriptor.input_schema.get());

  std::shared_ptr<const json> other;
  // The join comes before other is read, so there is no race on it. The thread has ended by then,
  // and the pointer it handed over must keep its schema alive without it.
  std::thread([&] { other = cached_input_schema<RagQueryArgs>(); }).join();
  EXPECT_NE(other.get(), a.get());
  EXPECT_EQ(*other, *a);
}

}  // namespace
}  // namespace velmora::daemon::mcp
