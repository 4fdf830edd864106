// Worker replies, config.json, tokenizer.json and safetensors headers come
// from outside the process; each refuses nesting past the limit as the
// malformed input it is.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bge_fixture.hpp"
#include "velmora_ml/bge/bert_config.hpp"
#include "velmora_ml/bge/safetensors.hpp"
#include "velmora_ml/bge/tokenizer.hpp"
#include "velmora_ml/internal/ml_wire.hpp"
#include "support/repeat_text.hpp"

using velmora::test_support::repeat;

namespace velmora::ml {
namespace {

// Feeds over-deep JSON to four readers and checks that each refuses it with its own error text. In
// the reader table, `body` wraps a deep value in a document of the shape that reader takes, and
// `error` parses the document and returns the error message, or an empty string when the parse
// succeeds. The loop pairs `readers[i]` with `wants[i]`, so the two tables must keep the same
// order and length.
TEST(MlJsonNesting, EveryReaderRefusesTenHundredAndThousandTimesPastTheLimit) {
  bge::testing::TempDir dir;
  struct Reader {
    const char* name;
    std::function<std::string(const std::string& deep)> body;
    std::function<std::string(const std::string& body)> error;  // empty: read
  };
  const Reader readers[] = {
      {"worker reply", [](const std::string& d) { return R"({"id":3,"result":{"x":)" + d + "}}"; },
       [](const std::string& b) {
         // The body carries id 3 as well, so a mismatched id cannot be what gets the reply
         // refused.
         auto r = internal::take_reply_result(b, 3);
         if (r) return std::string();
         EXPECT_EQ(r.error().kind(), MlError::Kind::Protocol);
         return r.error().message();
       }},
      {"config.json", [](const std::string& d) { return R"({"vocab_size":2,"x":)" + d + "}"; },
       [](const std::string& b) {
         auto r = bge::parse_bert_config(b);
         return r ? std::string() : r.error();
       }},
      {"tokenizer.json", [](const std::string& d) { return R"({"x":)" + d + "}"; },
       [](const std::string& b) {
         auto r = bge::Tokenizer::from_json(b);
         return r ? std::string() : r.error();
       }},
      {"safetensors header", [](const std::string& d) { return R"({"__metadata__":{"x":)" + d + "}}"; },
       [&dir](const std::string& b) {
         // The file begins with the header length in eight bytes, then the header itself; no
         // tensor data follows.
         std::string bytes(8, '\0');
         const std::uint64_t n = b.size();
         std::memcpy(bytes.data(), &n, 8);
         bge::testing::write_file(dir.path() / "m.safetensors", bytes + b);
         auto r = bge::SafeTensors::open(dir.path() / "m.safetensors");
         return r ? std::string() : r.error();
       }},
  };
  const std::pair<const char*, std::string> wants[] = {
      {"worker reply", "protocol violation: non-JSON response: nesting deeper than 128 levels"},
      {"config.json", "nesting deeper than 128 levels"},
      {"tokenizer.json", "tokenizer.json is not valid JSON"},
      {"safetensors header", "header is not valid JSON"},
  };
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    const auto& r = readers[i];
    SCOPED_TRACE(r.name);
    for (std::size_t times : {10, 100, 1000}) {
      SCOPED_TRACE(times);
      // This gives 1280, 12800 and 128000 levels, before the one or two that the wrapping document
      // adds.
      const std::size_t d = 128 * times;
      // Both texts close every level they open, so depth is the only thing wrong with them.
      for (const auto& deep : {repeat("[", d) + repeat("]", d), repeat(R"({"a":)", d) + "1" + repeat("}", d)}) {
        const std::string error = r.error(r.body(deep));
        // A reader that accepts the text returns an empty string, which fails this prefix check
        // too.
        EXPECT_TRUE(error.starts_with(wants[i].second)) << error.substr(0, 200);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::ml
