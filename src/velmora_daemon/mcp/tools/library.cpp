// The read-only tools over the citation library: listing, one entry, OCR
// blocks, citekey search and the status counts. The reading lives in
// velmora_cite; each tool asks it once, maps its failure and writes the
// answer.
#include <nlohmann/json.hpp>

#include "velmora_cite/entry_json.hpp"
#include "velmora_cite/library_listing.hpp"
#include "velmora_cite/library_search.hpp"
#include "velmora_cite/ocr_blocks.hpp"
#include "velmora_daemon/mcp/tools/handlers.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

namespace {

using nlohmann::json;

// Stands in only for an absent limit. A request that gives 0 keeps its 0, since value_or replaces
// nothing else.
constexpr std::uint64_t kDefaultSearchLimit = 50;

}  // namespace

// The three readers name what could not be written ("serialize rows: ...").
ToolOutcome velmora_library_list(const CallContext& ctx, LibraryListArgs args) {
  auto rows = cite::list_library(ctx.server->library_root, args.limit);
  if (!rows) return std::unexpected(library_list_error_to_mcp(rows.error()));
  return json_tool_result(*rows, "rows");
}

ToolOutcome velmora_library_get_entry(const CallContext& ctx, LibraryGetEntryArgs args) {
  auto entry = cite::read_library_entry(ctx.server->library_root, args.key);
  if (!entry) return std::unexpected(library_entry_error_to_mcp(entry.error()));
  return json_tool_result(*entry, "entry");
}

ToolOutcome velmora_library_ocr_blocks(const CallContext& ctx, LibraryOcrBlocksArgs args) {
  // The reader takes the kind as text, so the request's enum becomes its name here. An absent kind
  // stays nullopt instead of turning into an empty name, which would be a filter of its own.
  const std::optional<std::string_view> kind =
      args.kind ? std::optional<std::string_view>(to_string(*args.kind)) : std::nullopt;
  auto blocks = cite::read_ocr_blocks(ctx.server->library_root, args.key, args.page, kind);
  if (!blocks) return std::unexpected(ocr_error_to_mcp(blocks.error(), args.key));
  return json_tool_result(*blocks, "blocks");
}

ToolOutcome cite_search(const CallContext& ctx, CiteSearchArgs args) {
  auto entries = cite::search_library(ctx.server->library_root, args.query, args.limit.value_or(kDefaultSearchLimit));
  if (!entries) return std::unexpected(cite_error_to_mcp(entries.error()));
  // Created as an array up front: a default json value is null, so a search without matches would
  // answer null instead of [].
  json rows = json::array();
  for (const auto& entry : *entries) {
    // Each pair starts with a string, so nlohmann builds one object per entry from the list. The
    // year is wrapped in json on both sides because the two arms of the conditional need one type;
    // an entry without a year gets an explicit null, and each row therefore has the same five
    // members.
    rows.push_back({{"authors", entry.metadata.authors},
                    {"has_pdf", entry.pdf.present},
                    {"key", entry.key},
                    {"title", entry.metadata.title},
                    {"year", entry.metadata.year ? json(*entry.metadata.year) : json(nullptr)}});
  }
  return json_tool_result(rows);
}

ToolOutcome cite_status(const CallContext& ctx, EmptyArgs) {
  auto status = cite::library_status(ctx.server->library_root);
  if (!status) return std::unexpected(cite_error_to_mcp(status.error()));
  // The counts are copied under their own names, nothing is computed here. nlohmann's default
  // object sorts its members by name, so the order of these lines does not affect the output.
  return json_tool_result(json{{"drifted", status->drifted},
                               {"missing_pdf", status->missing_pdf},
                               {"no_doi", status->no_doi},
                               {"pending_doi", status->pending_doi},
                               {"verified", status->verified},
                               {"verified_non_doi", status->verified_non_doi}});
}

}  // namespace velmora::daemon::mcp
