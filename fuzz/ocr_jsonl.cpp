// An OCR JSON-lines file as velmora_library_ocr_blocks reads it: the first
// byte picks the page and kind filters, the rest is the file. Reading never
// crashes; an answer is a tool result or an error with a kind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "velmora_daemon/mcp/tools/library.hpp"

namespace mcp = velmora::daemon::mcp;
namespace fs = std::filesystem;

// The real guard lives in library_read.cpp, which needs velmora_cite (not
// yet buildable with clang 16). The key here is fixed and plain, so the
// guard decides nothing in this target.
bool mcp::key_names_no_file(std::string_view key) { return key.find_first_of(std::string_view("/\\:\0", 4)) != key.npos; }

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
  mcp::LibraryOcrBlocksArgs args;
  args.key = "doc2020";
  if (pick & 1) args.page = (pick >> 1) & 3;
  if (pick & 8) args.kind = static_cast<mcp::OcrBlockKind>(((pick >> 4) & 3) % 3);
  auto answer = mcp::run_library_ocr_blocks(root, args);
  if (!answer) velmora::fuzz::check(answer.error().data.has_value(), "an OCR error without its kind");
  return 0;
}
