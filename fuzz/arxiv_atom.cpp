// An arXiv Atom feed: reading never crashes, and an entry maps to metadata.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_cite/arxiv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entry = velmora::cite::parse_arxiv_feed(text)) (void)velmora::cite::arxiv_to_metadata(*entry, "2101.00001");
  return 0;
}
