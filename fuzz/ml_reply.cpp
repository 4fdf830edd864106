// An ML worker's reply line, read both ways the client reads one: the
// streaming reader of embed_text replies, in pieces whose size the first byte
// picks, and the bounded reader's tree with the record decoders. Neither
// crashes, and the two give the same vectors (bit for bit) or the same
// failure.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_ml/internal/embed_reply.hpp"
#include "velmora_ml/internal/ml_wire.hpp"

namespace ml = velmora::ml;
using velmora::fuzz::check;

namespace {

class Pieces final : public velmora::common::LineSource {
 public:
  Pieces(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  std::span<const char> next() override {
    const std::size_t n = std::min(piece_, text_.size() - at_);
    std::span<const char> out(text_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::string bits(const std::vector<ml::Embedding>& vectors) {
  std::string out;
  for (const auto& v : vectors) {
    out += '[';
    for (float f : v) out += std::to_string(std::bit_cast<std::uint32_t>(f)) + ',';
    out += ']';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::uint64_t kId = 7;

  std::string tree;
  auto result = ml::internal::take_reply_result(line, kId);
  if (!result) {
    tree = "exchange: " + result.error().message();
  } else {
    auto embed = ml::internal::decode_embed_response(*result);
    tree = embed ? bits(embed->embeddings) : "decode: " + embed.error();
    (void)ml::internal::decode_nli_response(*result);
    (void)ml::internal::decode_warm_response(*result);
  }

  Pieces source(line, piece);
  auto streamed = ml::internal::read_embed_reply(source, kId);
  const std::string stream = !streamed   ? "exchange: " + streamed.error().message()
                             : !*streamed ? "decode: " + streamed->error()
                                          : bits((*streamed)->vectors.split());
  // The tree's bound on noted repeats is the one difference the reader's
  // header names.
  if (tree.find("non-JSON response: too many repeated member names") != std::string::npos) return 0;
  check(stream == tree, "the streaming reader and the tree disagree");
  return 0;
}
