#pragma once
// OCR blocks: <root>/ocr/<key>.jsonl, written outside this system, as one
// header line and then one page record a line ({"page": n, "blocks": [...]},
// other members ignored). Read whole at each call; nothing is written and no
// lock is taken, so calls are safe from several threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::cite {

struct OcrReadError {
  enum class Kind {
    FileMissing,  // `path`, `reason`: the system's text
    NotUtf8,      // `reason`: the first fault and its byte index
    BadLine,      // `line`, `reason`: the JSON reader's text
  };
  Kind kind = Kind::FileMissing;
  std::filesystem::path path;
  std::string reason;
  std::uint64_t line = 0;
  friend bool operator==(const OcrReadError&, const OcrReadError&) = default;
};

// The blocks of the file, in file order, as a JSON array. Lines split at LF
// (a CR before it belongs to the break); line 0 is never looked at; every
// other line must be one JSON value (a blank one fails). A record's page is
// its member `page` when that is a non-negative integer, else 0; records of
// another page than `page` (when given), records that are no object or
// empty, and records without a non-empty `blocks` array give nothing. With
// `kind`, only object blocks whose `kind` is that string byte for byte are
// kept. Each object block gets `_page`, `_block_idx` (its position in the
// whole `blocks` array) and `_anchor` ("<key>#p<page>b<index>"). A key
// holding "/", "\", ":" or NUL is FileMissing (ENOENT) without touching the
// disk. Any failure returns no block at all.
[[nodiscard]] std::expected<nlohmann::json, OcrReadError> read_ocr_blocks(const std::filesystem::path& root,
                                                                          std::string_view key,
                                                                          std::optional<std::uint64_t> page,
                                                                          std::optional<std::string_view> kind);

}  // namespace velmora::cite
