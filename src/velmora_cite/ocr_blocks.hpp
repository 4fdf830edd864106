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

#include "velmora_cite/error.hpp"

namespace velmora::cite {

// The blocks of the file, in file order, as a JSON array. Lines split at LF
// (a CR before it belongs to the break); line 0 is never looked at; every
// other line must be one JSON value (a blank one fails). A record's page is
// its member `page` when that is a non-negative integer, else 0; records of
// another page than `page` (when given), records that are no object or
// empty, and records without a non-empty `blocks` array give nothing. With
// `kind`, only object blocks whose `kind` is that string byte for byte are
// kept. Each object block gets `_page`, `_block_idx` (its position in the
// whole `blocks` array) and `_anchor` ("<key>#p<page>b<index>"). A key
// holding "/", "\", ":" or NUL is OcrFileMissing (ENOENT) without touching
// the disk. Errors, each naming `key`: OcrFileMissing with the system's
// text, OcrNotUtf8 with the first fault and its byte index, OcrBadLine with
// the line's index and the JSON reader's text. Any failure returns no block
// at all.
[[nodiscard]] std::expected<nlohmann::json, CiteError> read_ocr_blocks(const std::filesystem::path& root,
                                                                       std::string_view key,
                                                                       std::optional<std::uint64_t> page,
                                                                       std::optional<std::string_view> kind);

}  // namespace velmora::cite
