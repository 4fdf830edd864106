/*
 * Checks how library content becomes text for units: an entry's title and authors are joined into
 * one string, and extracted lines are cut into overlapping word windows.
 */
#include "velmora_rag/library_drafts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace ragtest {
namespace {

namespace cite = velmora::cite;

TEST(LibraryEntryText, TitleThenAuthorsTrimmed) {
  struct Row {
    const char* name;
    cite::Entry e;
    const char* text;
  };
  const Row rows[] = {
      {"title and two authors", library_entry("k", "Deep Results", {"Smith, A", "Jones, B"}),
       "Deep Results Smith, A and Jones, B"},
      {"title only", library_entry("k", "  Alone  ", {}), "Alone"},
      {"authors only", library_entry("k", "", {"Smith, A"}), "Smith, A"},
      {"neither", library_entry("k", "", {}), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rag::library_entry_text(row.e), row.text);
  }
}

TEST(ChunkWords, WindowsOf480WordsEvery416) {
  // Puts seven words on a line, so windows have to run across line ends: w6 closes one line and w7
  // opens the next.
  auto words = [](std::size_t n) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
      line += "w" + std::to_string(i) + (i % 7 == 6 ? "" : " ");
      if (i % 7 == 6) {
        lines.push_back(line);
        line.clear();
      }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  };
  // Reduces a window to its first and last word numbers, so "w416 ... w480" becomes "416-480".
  auto span_of = [](const std::string& w) {
    auto first = w.substr(1, w.find(' ') - 1);
    auto last = w.substr(w.rfind('w') + 1);
    return std::to_string(std::stoul(first)) + "-" + last;
  };
  struct Row {
    std::size_t n;
    std::vector<std::string> spans;
  };
  // 480 words fit one window. Word 481 opens a second at 416, sharing 64 words with the first; for
  // 1000 words the third starts at 832.
  const Row rows[] = {
      {0, {}}, {1, {"0-0"}}, {480, {"0-479"}}, {481, {"0-479", "416-480"}}, {1000, {"0-479", "416-895", "832-999"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    auto windows = rag::chunk_words(words(row.n));
    std::vector<std::string> spans;
    for (const auto& w : windows) spans.push_back(span_of(w));
    EXPECT_EQ(spans, row.spans);
  }
  // Tabs, empty lines and a no-break space all separate words.
  const std::vector<std::string> spaced = {"  a\tb ", "", "c\u00A0d"};
  EXPECT_EQ(rag::chunk_words(spaced), std::vector<std::string>{"a b c d"});
}

}  // namespace
}  // namespace ragtest
