// A release manifest as the updater fetches it: decoding never crashes, and
// a manifest that decodes names every target it lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_update/manifest.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = velmora::update::decode_manifest(text);
  if (!manifest) return 0;
  for (const auto& [triple, artifact] : manifest->targets) {
    auto found = velmora::update::find_target_artifact(manifest->targets, triple);
    check(found.has_value() && found->sha256 == artifact.sha256, "a listed target is not found");
  }
  return 0;
}
