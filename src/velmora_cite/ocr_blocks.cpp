/*
 * Turns one entry's OCR file into a flat JSON array of blocks, each object block tagged with where
 * it came from. The whole file is loaded and checked as UTF-8 before a line is parsed, so an
 * encoding fault is reported ahead of a bad JSON line. Lines are then cut off the front one by
 * one, parsed, filtered by page and kind, and their blocks moved into the result.
 */
#include "velmora_cite/ocr_blocks.hpp"

#include <cerrno>
#include <system_error>

#include "velmora_common/fs.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

using nlohmann::json;

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The length 4 is passed because the literal holds a NUL: without it the view would end after the
// colon and a key with a NUL would get through.
bool names_no_file(std::string_view key) { return key.find_first_of(std::string_view("/\\:\0", 4)) != key.npos; }

// The first fault of `s` as UTF-8, described with its byte index; none when
// the text is well formed (no overlong forms, surrogates or values above
// U+10FFFF).
std::optional<std::string> utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = common::decode_utf8(s, i);
    if (step.valid) {
      i += step.length;
    } else if (step.truncated) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    } else {
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
    }
  }
  return std::nullopt;
}

// A page of -1, 2.0 or "3" counts as 0, as does a record that is no object, so callers may pass
// any JSON value.
std::uint64_t page_of(const json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("page");
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

bool kind_matches(const json& block, std::string_view wanted) {
  if (!block.is_object()) return false;
  auto it = block.find("kind");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

}  // namespace

std::expected<json, CiteError> read_ocr_blocks(const std::filesystem::path& root, std::string_view key,
                                               std::optional<std::uint64_t> page,
                                               std::optional<std::string_view> kind) {
  const std::filesystem::path path = root / "ocr" / (std::string(key) + ".jsonl");
  auto missing = [&](std::string reason) {
    return std::unexpected(CiteError::OcrFileMissing{std::string(key), path, std::move(reason)});
  };
  // Such a key would reach outside ocr/ or name some other file.
  if (names_no_file(key)) return missing(os_error_text(ENOENT));
  auto bytes = common::read_file_bytes(path);
  if (!bytes) return missing(os_error_text(bytes.error().err));
  if (auto fault = utf8_fault(*bytes)) return std::unexpected(CiteError::OcrNotUtf8{std::string(key), *fault});

  json result = json::array();
  std::string_view rest = *bytes;
  for (std::uint64_t index = 0; !rest.empty(); ++index) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A file ending in LF leaves nothing here, so no blank last line is parsed. A blank line in
    // the middle does reach the parser and fails the call.
    rest = lf == rest.npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The writer's header line: never looked at.
    if (index == 0) continue;

    auto parsed = common::read_json(line);
    if (!parsed) return std::unexpected(CiteError::OcrBadLine{std::string(key), index, parsed.error()});
    json& record = *parsed;
    // The filters run after parsing, so a broken line fails the call even when another page was
    // asked for.
    const std::uint64_t record_page = page_of(record);
    if (page && *page != record_page) continue;
    if (!record.is_object() || record.empty()) continue;
    auto blocks = record.find("blocks");
    if (blocks == record.end() || !blocks->is_array() || blocks->empty()) continue;

    std::uint64_t i = 0;
    for (auto& block : *blocks) {
      // Numbered before the kind filter, so an anchor does not depend on the filter. With kinds
      // text, table, text on page 3 and "table" wanted, the one block kept has index 1 and an
      // anchor ending in "#p3b1".
      const std::uint64_t block_idx = i++;
      if (kind && !kind_matches(block, *kind)) continue;
      // Blocks that are no objects cannot hold the extra members; without a kind filter they go
      // out as they are.
      if (block.is_object()) {
        block["_page"] = record_page;
        block["_block_idx"] = block_idx;
        block["_anchor"] = std::string(key) + "#p" + std::to_string(record_page) + "b" + std::to_string(block_idx);
      }
      result.push_back(std::move(block));
    }
  }
  return result;
}

}  // namespace velmora::cite
