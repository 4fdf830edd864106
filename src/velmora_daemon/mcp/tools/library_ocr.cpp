// velmora_library_ocr_blocks: the blocks of <library>/ocr/<key>.jsonl.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velmora_common/fs.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/tools/library.hpp"

namespace velmora::daemon::mcp {

namespace {

using nlohmann::json;

// Joins the system's text and the number, for example "No such file or directory (os error 2)" for
// ENOENT on Linux.
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The whole file, or the system's reason it could not be read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& p) {
  auto bytes = common::read_file_bytes(p);
  if (!bytes) return std::unexpected(os_error_text(bytes.error().err));
  return std::move(*bytes);
}

// The first fault of `s` as UTF-8, described with its byte index; none when
// the text is well formed (no overlong forms, surrogates or values above
// U+10FFFF).
std::optional<std::string> utf8_fault(std::string_view s) {
  // Read as unsigned char because plain char may be signed: bytes from 0x80 up would then be
  // negative and pass the ASCII test below.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    // Four lead bytes narrow this range. After E0 a second byte below A0, and after F0 one below
    // 90, would be an overlong form; after ED one above 9F would be a surrogate; after F4 one
    // above 8F would pass U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    // Count the bytes that continue the sequence correctly.
    std::size_t good = 1;
    for (; good < len && i + good < n; ++good) {
      const unsigned d = b[i + good];
      const unsigned dlo = good == 1 ? lo : 0x80, dhi = good == 1 ? hi : 0xBF;
      if (d < dlo || d > dhi) break;
    }
    // Has to be tested before the end-of-text case, since a complete sequence at the very end also
    // gives i + good == n.
    if (good == len) {
      i += len;
      continue;
    }
    // Tells a cut-off text from a wrong byte. E2 82 at the end gives len 3 and good 2 with nothing
    // left, so it is incomplete; E2 82 41 stops at 41 and is an invalid sequence of 2 bytes.
    if (i + good == n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

// Falls back to 0 for a record without a page or with a negative, fractional or non-numeric one. A
// request for page 0 therefore also selects those records, and their anchors read "#p0b...".
std::uint64_t page_of(const json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("page");
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

bool kind_matches(const json& block, std::string_view wanted) {
  if (!block.is_object()) return false;
  auto it = block.find("kind");
  // get_ref throws on a value of another type, so is_string has to come first. The comparison is
  // exact, including case.
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

McpError keyed(std::int32_t code, std::string message, std::string_view kind, std::string_view key) {
  // kind_error fills e.data, which the next line dereferences to add the key beside the kind.
  McpError e = kind_error(code, std::move(message), kind);
  (*e.data)["key"] = key;
  return e;
}

}  // namespace

ToolOutcome run_library_ocr_blocks(const std::filesystem::path& library_root, const LibraryOcrBlocksArgs& args) {
  const std::filesystem::path path = library_root / "ocr" / (args.key + ".jsonl");
  auto missing = [&](const std::string& reason) {
    return std::unexpected(
        keyed(codes::kInvalidParams, "ocr file " + path.string() + ": " + reason, "ocr_file_missing", args.key));
  };
  // Such a key would reach outside ocr/ or name some other file: answered as
  // a missing file, without touching the disk.
  if (key_names_no_file(args.key)) return missing(os_error_text(ENOENT));
  auto bytes = read_whole_file(path);
  if (!bytes) return missing(bytes.error());
  // The whole file is checked before it is split, so a bad byte in the header line or on a page
  // nobody asked for fails the call too.
  if (auto fault = utf8_fault(*bytes)) {
    return std::unexpected(keyed(codes::kInternalError, "utf-8: " + *fault, "ocr_utf8_failure", args.key));
  }

  const std::optional<std::string_view> kind_filter =
      args.kind ? std::optional<std::string_view>(to_string(*args.kind)) : std::nullopt;
  json result = json::array();
  // A view into *bytes, as is each line cut from it; bytes has to stay unchanged until the loop
  // ends.
  std::string_view rest = *bytes;
  for (std::uint64_t index = 0; !rest.empty(); ++index) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == rest.npos ? std::string_view() : rest.substr(lf + 1);
    // A carriage return is dropped only as part of a CR LF pair; on a last line without a line
    // feed it goes to the parser.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The writer's header line: never looked at.
    if (index == 0) continue;

    // Parsed before the page filter: a broken line fails the call even when its page was not
    // requested.
    auto parsed = parse_json_text(line);
    if (!parsed) {
      McpError e = keyed(codes::kInternalError, "ocr parse line " + std::to_string(index) + ": " + parsed.error(),
                         "ocr_parse_failure", args.key);
      (*e.data)["line"] = index;
      return std::unexpected(std::move(e));
    }
    json& record = parsed->value;
    const std::uint64_t page = page_of(record);
    if (args.page && *args.page != page) continue;
    if (!record.is_object() || record.empty()) continue;
    auto blocks = record.find("blocks");
    if (blocks == record.end() || !blocks->is_array() || blocks->empty()) continue;

    std::uint64_t i = 0;
    for (auto& block : *blocks) {
      // Counted before the kind filter, so a block keeps its number and anchor whatever is
      // filtered out. If only the second of three blocks on page 4 of key "k" passes, it gets
      // _block_idx 1 and _anchor "k#p4b1".
      const std::uint64_t block_idx = i++;
      if (kind_filter && !kind_matches(block, *kind_filter)) continue;
      // Blocks that are not objects cannot take members and pass through unchanged when no kind
      // was asked for; with a filter they were already dropped. In an object, existing members
      // with these names are overwritten.
      if (block.is_object()) {
        block["_page"] = page;
        block["_block_idx"] = block_idx;
        block["_anchor"] = args.key + "#p" + std::to_string(page) + "b" + std::to_string(block_idx);
      }
      result.push_back(std::move(block));
    }
  }

  auto text = write_json_text(result);
  if (!text) {
    return std::unexpected(kind_error(codes::kInternalError, "serialize blocks: " + text.error(), "serialize_failure"));
  }
  return text_tool_result(std::move(*text));
}

}  // namespace velmora::daemon::mcp
