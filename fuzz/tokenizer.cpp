// A tokenizer.json, then (after a NUL byte) a text to encode: loading never
// crashes, and every id an encoding holds lies below the tokenizer's bound
// (the embedding table is indexed by them), within the length asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_ml/bge/tokenizer.hpp"

using velmora::fuzz::check;
using velmora::ml::bge::Tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view json = input.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view("Hello, wörld! 你好 [SEP] un##affable") : input.substr(nul + 1);
  auto tok = Tokenizer::from_json(json);
  if (!tok) return 0;
  for (std::size_t max : {Tokenizer::kMaxLength, std::size_t{8}}) {
    auto enc = tok->encode(text, max);
    check(enc.ids.size() <= max, "encoding longer than asked");
    check(enc.type_ids.size() == enc.ids.size(), "type ids and ids differ in length");
    for (auto id : enc.ids) check(id >= 0 && static_cast<std::size_t>(id) < tok->id_bound(), "id out of bounds");
  }
  return 0;
}
