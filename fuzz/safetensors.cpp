// A safetensors file: opening validates it, and every tensor it lists can
// be read whole as F32 (when it is F32) without reaching past the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "velmora_ml/bge/safetensors.hpp"

using velmora::ml::bge::Dtype;
using velmora::ml::bge::SafeTensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmora::fuzz::ScratchFile file(".safetensors");
  auto st = SafeTensors::open(file.write(data, size));
  if (!st) return 0;
  for (const auto& [name, info] : st->tensors()) {
    velmora::fuzz::check(st->find(name) != nullptr, "a listed tensor is not found");
    auto values = st->f32(name, info.shape);
    if (info.dtype != Dtype::F32) {
      velmora::fuzz::check(!values.has_value(), "a tensor that is not F32 read as F32");
      continue;
    }
    if (!values) continue;
    volatile float sum = 0;
    for (float v : *values) sum = sum + v;
  }
  return 0;
}
