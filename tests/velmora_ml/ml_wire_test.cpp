/*
 * Checks how the decoders of worker results treat a member given twice. Each row's result is
 * wrapped in a reply, unwrapped by `take_reply_result` and passed to one decoder, and the error
 * text or "ok" is compared. A repeated member that the record knows is refused, at the top level
 * and inside a score, while repeats of unknown members are let through.
 */
#include "velmora_ml/internal/ml_wire.hpp"

#include <gtest/gtest.h>

namespace velmora::ml::internal {
namespace {

// The reply `{"id":1,"result":<result>}` decoded by `decode`: the error, or
// "ok".
template <class Decode>
std::string decoded(const std::string& result, Decode decode) {
  // The reply and the expected id are both 1, so the id check passes and the decoder is reached.
  auto r = take_reply_result(R"({"id":1,"result":)" + result + "}\n", 1);
  // The prefix keeps a failure to unwrap the reply from being taken for a decoder's error.
  if (!r) return "exchange: " + r.error().message();
  auto d = decode(*r);
  return d ? "ok" : d.error();
}

TEST(MlWire, RepeatedMembersOfEveryRecordAreRefused) {
  const std::string score = R"({"entailment":0.5,"neutral":0.25,"contradiction":0.25,"label":"x"})";
  struct Row {
    const char* name;
    std::string result;
    std::string want;
  };
  // Paths count from zero: the faulty score that follows a good one is reported as `scores[1]`.
  // The array form of the response is held to the same rule.
  const Row nli[] = {
      {"scores", R"({"scores":[],"scores":[],"model":"m"})", "duplicate field `scores`"},
      {"model", R"({"scores":[],"model":"m","model":"m"})", "duplicate field `model`"},
      {"a score's member",
       R"({"scores":[)" + score + R"(,{"entailment":1,"entailment":0.5,"neutral":0,"contradiction":0,"label":"x"}],"model":"m"})",
       "`scores[1]`: duplicate field `entailment`"},
      {"a score's label", R"({"scores":[{"label":"a","entailment":1,"neutral":0,"contradiction":0,"label":"b"}],"model":"m"})",
       "`scores[0]`: duplicate field `label`"},
      {"a score in the array form", R"([[{"neutral":0,"neutral":0,"entailment":1,"contradiction":0,"label":"x"}],"m"])",
       "`scores[0]`: duplicate field `neutral`"},
      {"other members of a score", R"({"scores":[{"extra":1,"extra":2,"entailment":0.5,"neutral":0.25,"contradiction":0.25,"label":"x"}],"model":"m"})",
       "ok"},
      {"other members of the response", R"({"scores":[)" + score + R"(],"model":"m","x":1,"x":1})", "ok"},
  };
  for (const auto& r : nli) {
    SCOPED_TRACE(std::string("NliResponse: ") + r.name);
    EXPECT_EQ(decoded(r.result, decode_nli_response), r.want);
  }
  // The value of `warmed_ms` is not looked into, so a repeat inside it passes while a repeat of
  // the member itself does not.
  const Row warm[] = {
      {"warmed_ms", R"({"warmed_ms":1,"warmed_ms":2})", "duplicate field `warmed_ms`"},
      {"inside warmed_ms, which is any value", R"({"warmed_ms":{"a":1,"a":2}})", "ok"},
      {"other members", R"({"warmed_ms":1,"x":1,"x":2})", "ok"},
  };
  for (const auto& r : warm) {
    SCOPED_TRACE(std::string("WarmResponse: ") + r.name);
    EXPECT_EQ(decoded(r.result, decode_warm_response), r.want);
  }
}

}  // namespace
}  // namespace velmora::ml::internal
