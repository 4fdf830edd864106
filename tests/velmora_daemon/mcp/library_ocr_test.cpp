// velmora_library_ocr_blocks on OCR files written into a temporary library.
#include <gtest/gtest.h>

#include "fixtures/library/library_fixture.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::daemon::mcp {
namespace {

using nlohmann::json;

class LibraryOcr : public testing::LibraryToolTest {
 protected:
  // The key goes into the file name as it is. Tests call this again and again for "k" and count on
  // the new text replacing the old.
  void ocr(std::string_view key, std::string_view text) {
    write_file(root_ / "ocr" / (std::string(key) + ".jsonl"), text);
  }
};

// The header line is not JSON; records without a page, with a negative or
// fractional page count as page 0; blocks of every shape.
constexpr const char* kLines[] = {
    "velmora-ocr v1 (not json)",
    R"({"page":0,"blocks":[{"kind":"text","text":"a","_anchor":"old"},"loose",7,{"kind":"Figure"},{"kind":"figure","Zed":1,"n":{"b":1,"a":2}}]})",
    R"({"blocks":[{"kind":"figure"}]})",
    R"({"page":3,"blocks":[{"kind":"equation","tex":"x"},{"text":"no kind"}]})",
    R"({"page":3,"blocks":[]})",
    R"({"page":-2,"blocks":[{"kind":"text"}]})",
    R"({"page":1.5,"blocks":{"kind":"text"}})",
    R"([{"page":3,"blocks":[{"kind":"text"}]}])",
    R"({})",
    R"({"page":3,"blocks":[{"kind":"text","text":"again"}]})",
};

// Each line gets the line end, the last one too.
std::string join(std::string_view eol) {
  std::string out;
  for (const char* line : kLines) (out += line) += eol;
  return out;
}

TEST_F(LibraryOcr, FiltersByPageAndKindAndAnchorsEachObjectBlock) {
  // An anchor is the key, the page and the block's position in its own record. "Figure" is b3
  // because "loose" and 7 take positions 1 and 2, though they get no anchor themselves. An
  // "_anchor" already in the file is overwritten. Anchors can repeat: three records count as page
  // 0, so k#p0b0 occurs three times. The record whose blocks are an object, the one wrapped in an
  // array and the empty ones add nothing and raise no error.
  const std::string all =
      R"([{"_anchor":"k#p0b0","_block_idx":0,"_page":0,"kind":"text","text":"a"},"loose",7,)"
      R"({"_anchor":"k#p0b3","_block_idx":3,"_page":0,"kind":"Figure"},)"
      R"({"Zed":1,"_anchor":"k#p0b4","_block_idx":4,"_page":0,"kind":"figure","n":{"a":2,"b":1}},)"
      R"({"_anchor":"k#p0b0","_block_idx":0,"_page":0,"kind":"figure"},)"
      R"({"_anchor":"k#p3b0","_block_idx":0,"_page":3,"kind":"equation","tex":"x"},)"
      R"({"_anchor":"k#p3b1","_block_idx":1,"_page":3,"text":"no kind"},)"
      R"({"_anchor":"k#p0b0","_block_idx":0,"_page":0,"kind":"text"},)"
      R"({"_anchor":"k#p3b0","_block_idx":0,"_page":3,"kind":"text","text":"again"}])";
  struct Row {
    const char* name;
    json args;
    std::string text;
  };
  // Without a kind, blocks that aren't objects pass through; with one they drop out, and so does
  // "Figure", since case counts. The page 0 equation row is empty because the only equation is on
  // page 3: both filters must match the same block.
  const Row rows[] = {
      {"everything", {{"key", "k"}}, all},
      {"nulls are absent", {{"key", "k"}, {"page", nullptr}, {"kind", nullptr}}, all},
      {"figure: exact word, objects only",
       {{"key", "k"}, {"kind", "figure"}},
       R"([{"Zed":1,"_anchor":"k#p0b4","_block_idx":4,"_page":0,"kind":"figure","n":{"a":2,"b":1}},)"
       R"({"_anchor":"k#p0b0","_block_idx":0,"_page":0,"kind":"figure"}])"},
      {"page 3, records kept in file order",
       {{"key", "k"}, {"page", 3}},
       R"([{"_anchor":"k#p3b0","_block_idx":0,"_page":3,"kind":"equation","tex":"x"},)"
       R"({"_anchor":"k#p3b1","_block_idx":1,"_page":3,"text":"no kind"},)"
       R"({"_anchor":"k#p3b0","_block_idx":0,"_page":3,"kind":"text","text":"again"}])"},
      {"page 3 text", {{"key", "k"}, {"page", 3}, {"kind", "text"}},
       R"([{"_anchor":"k#p3b0","_block_idx":0,"_page":3,"kind":"text","text":"again"}])"},
      {"page 0 equation", {{"key", "k"}, {"page", 0}, {"kind", "equation"}}, "[]"},
      {"no such page", {{"key", "k"}, {"page", 9}}, "[]"},
  };
  // Both line ends must give the same text, so the carriage return must not reach the output.
  for (const char* eol : {"\n", "\r\n"}) {
    ocr("k", join(eol));
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (eol[0] == '\r' ? " (CRLF)" : " (LF)"));
      EXPECT_EQ(ok("velmora_library_ocr_blocks", row.args), row.text);
    }
  }
  // Without a final line end the last record still counts.
  std::string no_final = join("\n");
  // One character is enough, as this text was joined with a bare newline.
  no_final.pop_back();
  ocr("k", no_final);
  EXPECT_EQ(ok("velmora_library_ocr_blocks", {{"key", "k"}}), all);
}

TEST_F(LibraryOcr, FilesWithNothingAfterTheHeader) {
  struct Row {
    const char* name;
    std::string text;
  };
  // In the second row the only line is a valid record, yet the result is empty: the first line is
  // skipped by position, whatever it holds.
  const Row rows[] = {
      {"empty file", ""},
      {"header only", R"({"page":1,"blocks":[{"kind":"text"}]})"},
      {"header and line end", "header\n"},
      {"empty blocks", "h\n{\"page\":1,\"blocks\":[]}\n{\"page\":2,\"blocks\":[]}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ocr("k", row.text);
    EXPECT_EQ(ok("velmora_library_ocr_blocks", {{"key", "k"}}), "[]");
  }
}

// Good records before the bad line are not returned; the call gives an error and no partial list.
TEST_F(LibraryOcr, LinesThatDoNotParseFailTheWholeCall) {
  const std::string good = R"({"page":0,"blocks":[{"kind":"text"}]})";
  struct Row {
    const char* name;
    std::string text;
    std::uint64_t line;
  };
  const Row rows[] = {
      {"second line not JSON", "h\nnot json\n" + good + "\n", 1},
      {"blank line between records", "h\n" + good + "\n\n" + good + "\n", 2},
      {"blank CRLF line", "h\r\n" + good + "\r\n\r\n", 2},
      {"trailing garbage", "h\n" + good + "\n" + good + " x\n", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ocr("k", row.text);
    auto e = fails("velmora_library_ocr_blocks", {{"key", "k"}});
    EXPECT_EQ(e.code, -32603);
    EXPECT_TRUE(e.message.starts_with("ocr parse line " + std::to_string(row.line) + ": ")) << e.message;
    EXPECT_EQ(e.data, json({{"key", "k"}, {"kind", "ocr_parse_failure"}, {"line", row.line}}));
  }
}

TEST_F(LibraryOcr, LinesNestedPastTheLimitFailWithTheirLineNumber) {
  const std::string good = R"({"page":0,"blocks":[{"kind":"text"}]})";
  struct Row {
    std::string name;
    std::string line;
  };
  // The NUL is added as a counted string, so the bytes after it reach the file.
  std::vector<Row> rows = {{"NUL after the record", good + std::string(1, '\0') + "x"}};
  for (std::size_t times : {10, 100, 1000}) {
    // The shallowest row is 1,280 levels deep, before the record's own levels are counted.
    const std::size_t d = 128 * times;
    rows.push_back({"arrays x" + std::to_string(times),
                    R"({"page":0,"blocks":[{"kind":"text","n":)" + repeat("[", d) + repeat("]", d) + "}]}"});
    rows.push_back({"objects x" + std::to_string(times),
                    R"({"page":0,"blocks":[{"kind":"text","n":)" + repeat(R"({"a":)", d) + "1" + repeat("}", d) + "}]}"});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A deep header is never read as JSON.
    ocr("k", repeat("[", 100000) + "\n" + good + "\n" + row.line + "\n");
    auto e = fails("velmora_library_ocr_blocks", {{"key", "k"}});
    EXPECT_EQ(e.code, -32603);
    // The message is cut in the failure output, since these lines run to hundreds of thousands of
    // bytes.
    EXPECT_TRUE(e.message.starts_with("ocr parse line 2: ")) << e.message.substr(0, 200);
    EXPECT_EQ(e.data, json({{"key", "k"}, {"kind", "ocr_parse_failure"}, {"line", 2}}));
  }
  // At the limit the record reads and its blocks are written back whole.
  const std::string deepest = repeat("[", 125) + repeat("]", 125);
  ocr("k", "h\n" + std::string(R"({"page":0,"blocks":[{"kind":"text","n":)") + deepest + "}]}\n");
  const json blocks = json::parse(ok("velmora_library_ocr_blocks", {{"key", "k"}}));
  EXPECT_NE(blocks.dump().find(deepest), std::string::npos);
}

TEST_F(LibraryOcr, MissingUnreadableAndNonUtf8Files) {
  // What a key with a separator would reach if it were used as a path.
  write_file(root_ / "evil.jsonl", "h\n{\"page\":0,\"blocks\":[1]}\n");
  // A directory under the name of an OCR file: the path exists, but reading it gives error 21, "is
  // a directory", on Linux.
  std::filesystem::create_directories(root_ / "ocr" / "dir.jsonl");
  for (const std::string key : {"nope", "../evil", "a\\b", "c:evil", "dir"}) {
    SCOPED_TRACE(key);
    auto e = fails("velmora_library_ocr_blocks", {{"key", key}});
    EXPECT_EQ(e.code, -32602);
    const std::string path = (root_ / "ocr" / (key + ".jsonl")).string();
    EXPECT_TRUE(e.message.starts_with("ocr file " + path + ": ")) << e.message;
    EXPECT_TRUE(e.message.ends_with(key == "dir" ? "(os error 21)" : "No such file or directory (os error 2)"))
        << e.message;
    // The directory is reported under the same kind as an absent file; only the message tells them
    // apart.
    EXPECT_EQ(e.data, json({{"key", key}, {"kind", "ocr_file_missing"}}));
  }

  // The check covers the whole file, the skipped header line too.
  const std::string bad[] = {"h\xff\n{}\n", "h\n{\"t\":\"\xe2\x82\"}\n", "h\n\xed\xa0\x80\n"};
  // The texts hold a byte that is never valid in the header, a three-byte sequence cut after two
  // bytes, and an encoded surrogate, which UTF-8 forbids.
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    const std::string& text = bad[i];
    ocr("k", text);
    auto e = fails("velmora_library_ocr_blocks", {{"key", "k"}});
    EXPECT_EQ(e.code, -32603);
    EXPECT_TRUE(e.message.starts_with("utf-8: ")) << e.message;
    // Unlike a parse failure, this error names no line.
    EXPECT_EQ(e.data, json({{"key", "k"}, {"kind", "ocr_utf8_failure"}}));
  }
}

TEST_F(LibraryOcr, ArgumentsThatDoNotDecode) {
  // Arguments are held to stricter rules than file contents. A page of -1 or 0.5 is refused here,
  // while a record with such a page counts as page 0. The kind "Figure" is refused too, though a
  // block may carry it.
  for (const json& args : {json::object(), json{{"key", "k"}, {"kind", "Figure"}}, json{{"key", "k"}, {"page", -1}},
                           json{{"key", "k"}, {"page", 0.5}}}) {
    SCOPED_TRACE(args.dump());
    auto e = fails("velmora_library_ocr_blocks", args);
    EXPECT_EQ(e.code, -32602);
    EXPECT_TRUE(e.message.starts_with("failed to deserialize parameters: ")) << e.message;
    // The absent data separates this from an unreadable file, which has the same code.
    EXPECT_FALSE(e.data.has_value());
  }
}

}  // namespace
}  // namespace velmora::daemon::mcp
