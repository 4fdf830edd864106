// One page of a Zotero pull: each item as the client reads it, mapped to
// metadata. Reading never crashes; what maps writes back as an item.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_common/json_read.hpp"

namespace cite = velmora::cite;
namespace common = velmora::common;
using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = common::read_json(text);
  if (!value) return 0;
  check(common::json_depth(*value) <= common::kMaxNestingDepth, "a value deeper than the limit was built");
  if (!value->is_array()) return 0;
  for (const auto& element : *value) {
    auto raw = cite::raw_item_from_json(element);
    if (!raw) continue;
    const auto item = cite::parse_zotero_item(*raw);
    (void)cite::metadata_to_zotero_item(cite::zotero_item_to_metadata(item))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
