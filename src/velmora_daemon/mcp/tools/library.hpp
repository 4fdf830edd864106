#pragma once
// The read-only tools over the citation library: listing, reading one entry,
// OCR blocks, citekey search and the status counts. The handlers declared in
// handlers.hpp call these with the server's library directory, so they also
// run without a server.
//
// Every call reads the files afresh and closes what it opened before it
// returns; none takes <library>/.lock, so all are safe to run from several
// request threads at once and beside the writing tools.
#include <filesystem>
#include <string_view>

#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

// A key from a request names no file when it holds "/", "\", ":" or a NUL
// (the NUL would cut the path short at the system call).
[[nodiscard]] bool key_names_no_file(std::string_view key);

// JSON array of {key, title, doi, has_pdf, has_ocr, has_embedding} in key
// order, at most `limit` rows. Errors carry the kinds library_open_failure,
// library_list_failure and library_entry_failure (with the key); one entry
// that cannot be read fails the call.
[[nodiscard]] ToolOutcome run_library_list(const std::filesystem::path& library_root, const LibraryListArgs& args);

// The whole entry in record order. Any read failure, and a key that names
// no file, is -32602 "entry <key>: <error>" with kind library_entry_not_found.
[[nodiscard]] ToolOutcome run_library_get_entry(const std::filesystem::path& library_root,
                                                const LibraryGetEntryArgs& args);

// The blocks of <library>/ocr/<key>.jsonl after its first line, filtered by
// page and kind, each object block given _page, _block_idx and _anchor.
// Errors: ocr_file_missing, ocr_utf8_failure, ocr_parse_failure (with the
// line index), serialize_failure. No block is returned on any failure.
[[nodiscard]] ToolOutcome run_library_ocr_blocks(const std::filesystem::path& library_root,
                                                 const LibraryOcrBlocksArgs& args);

// Entries whose key starts with the query (SQLite LIKE over index.sqlite),
// at most `limit` keys (50 by default) looked at; unreadable ones yield no
// row. Library and index failures answer through cite_error_to_mcp.
[[nodiscard]] ToolOutcome run_cite_search(const std::filesystem::path& library_root, const CiteSearchArgs& args);

// Counts by audit status and of entries without a PDF; the first entry that
// cannot be read fails the report through cite_error_to_mcp.
[[nodiscard]] ToolOutcome run_cite_status(const std::filesystem::path& library_root);

}  // namespace velmora::daemon::mcp
