// An OCR JSON-lines file as velmora_library_ocr_blocks reads it: the first
// byte picks the page and kind filters, the rest is the file. Reading never
// crashes, and every block kept from a page record is anchored.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_cite/ocr_blocks.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A library root of this process's own, removed at exit.
  static const struct Root {
    fs::path path = velmora::fuzz::ScratchFile("-library").path();
    Root() { fs::create_directories(path / "ocr"); }
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } library;
  const fs::path& root = library.path;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  {
    std::ofstream out(root / "ocr" / "doc2020.jsonl", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  constexpr std::string_view kKinds[] = {"text", "figure", "equation"};
  std::optional<std::uint64_t> page;
  std::optional<std::string_view> kind;
  if (pick & 1) page = (pick >> 1) & 3;
  if (pick & 8) kind = kKinds[((pick >> 4) & 3) % 3];
  auto blocks = velmora::cite::read_ocr_blocks(root, "doc2020", page, kind);
  if (!blocks) return 0;
  velmora::fuzz::check(blocks->is_array(), "OCR blocks that are not an array");
  for (const auto& block : *blocks) {
    if (block.is_object()) velmora::fuzz::check(block.contains("_anchor"), "an object block without its anchor");
  }
  return 0;
}
