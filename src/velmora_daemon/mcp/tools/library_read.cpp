// velmora_library_list and velmora_library_get_entry.
#include <expected>
#include <system_error>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_daemon/mcp/tools/library_json.hpp"
#include "velmora_daemon/mcp/tools/library.hpp"

namespace velmora::daemon::mcp {

namespace {

McpError open_failure(const cite::CiteError& e) {
  return kind_error(codes::kInternalError, "open library: " + e.message(), "library_open_failure");
}

// e must come from kind_error, which sets the data object that the key is added to.
McpError with_key(McpError e, std::string_view key) {
  (*e.data)["key"] = key;
  return e;
}

// Anything whose status can be read counts, a directory included; nothing
// there (or a file where a folder of the path should be) is absence. Any
// other failure (permissions, I/O) is the error: it must not read as "no
// embedding".
std::expected<bool, std::error_code> something_at(const std::filesystem::path& p) {
  // The overload with an error_code does not throw. Absence can show up as type not_found or as
  // one of the two codes below, hence both tests. Links are followed, so a dangling one counts as
  // absent.
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (!ec) return st.type() != std::filesystem::file_type::not_found;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  return std::unexpected(ec);
}

}  // namespace

// The length 4 is given because the literal contains a NUL: built from the pointer alone, the view
// would end before it and the NUL would not be searched for.
bool key_names_no_file(std::string_view key) { return key.find_first_of(std::string_view("/\\:\0", 4)) != key.npos; }

ToolOutcome run_library_list(const std::filesystem::path& library_root, const LibraryListArgs& args) {
  auto library = cite::open_library(library_root);
  if (!library) return std::unexpected(open_failure(library.error()));
  auto keys = cite::list_entry_keys(*library);
  if (!keys) {
    return std::unexpected(
        kind_error(codes::kInternalError, "list keys: " + keys.error().message(), "library_list_failure"));
  }
  RecordJsonWriter w;
  w.begin_array();
  std::uint64_t rows = 0;
  for (const auto& key : *keys) {
    // Tested before the entry is read, so limit 0 answers [] and an unreadable entry beyond the
    // limit cannot fail the call. With limit 2 and five keys, two entries are read.
    if (args.limit && rows >= *args.limit) break;
    auto entry = cite::read_entry(*library, key);
    if (!entry) {
      return std::unexpected(with_key(kind_error(codes::kInternalError, "read " + key + ": " + entry.error().message(),
                                                 "library_entry_failure"),
                                      key));
    }
    const auto ocr = library_root / "ocr" / (key + ".jsonl");
    const auto embedding = library_root / "embeddings" / (key + ".bin");
    auto has_ocr = something_at(ocr);
    // The embedding is looked at only when the OCR check succeeded. The false used otherwise is a
    // filler that reaches no row, because the next test returns first.
    auto has_embedding = has_ocr ? something_at(embedding) : std::expected<bool, std::error_code>(false);
    if (!has_ocr || !has_embedding) {
      // Picks the path and the code of the check that failed, OCR first; error() may be called
      // only on the result that holds one.
      const auto& failed = !has_ocr ? ocr : embedding;
      const auto ec = !has_ocr ? has_ocr.error() : has_embedding.error();
      return std::unexpected(with_key(kind_error(codes::kInternalError,
                                                 "read " + key + ": " + failed.string() + ": " + ec.message(),
                                                 "library_entry_failure"),
                                      key));
    }
    w.begin_object();
    w.key("key").str(key);
    w.key("title").str(entry->metadata.title);
    w.key("doi").opt_str(entry->metadata.doi);
    w.key("has_pdf").boolean(entry->pdf.present);
    w.key("has_ocr").boolean(*has_ocr);
    w.key("has_embedding").boolean(*has_embedding);
    w.end_object();
    ++rows;
  }
  w.end_array();
  // finish consumes the writer, so w must not be used after this. Text that could not be written
  // is noticed here, once for all rows.
  auto text = std::move(w).finish();
  if (!text) {
    return std::unexpected(
        kind_error(codes::kInternalError, "serialize rows: " + text.error(), "serialize_failure"));
  }
  return text_tool_result(std::move(*text));
}

ToolOutcome run_library_get_entry(const std::filesystem::path& library_root, const LibraryGetEntryArgs& args) {
  // Opened before the key is checked, so a library that cannot be opened is reported as such even
  // for a key that names no file.
  auto library = cite::open_library(library_root);
  if (!library) return std::unexpected(open_failure(library.error()));
  auto not_found = [&](const cite::CiteError& e) {
    return std::unexpected(with_key(
        kind_error(codes::kInvalidParams, "entry " + args.key + ": " + e.message(), "library_entry_not_found"),
        args.key));
  };
  // Builds the error by hand and sends it through the same lambda as a failed read, giving both
  // the same code, kind and "key" member.
  if (key_names_no_file(args.key)) return not_found(cite::CiteError::EntryNotFound{args.key});
  auto entry = cite::read_entry(*library, args.key);
  if (!entry) return not_found(entry.error());
  // The entry was found and read by now, so a failure here is an internal error and not
  // library_entry_not_found.
  auto text = entry_json_text(*entry);
  if (!text) {
    return std::unexpected(
        kind_error(codes::kInternalError, "serialize entry: " + text.error(), "serialize_failure"));
  }
  return text_tool_result(std::move(*text));
}

}  // namespace velmora::daemon::mcp
