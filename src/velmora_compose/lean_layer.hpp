#pragma once
// The Lean layer: declarations of the ingested Lean projects under a root
// (`<root>/<project>/store.oxi`, one Redland store each) whose name contains
// the query. Per project it gives the solutions of lean_decl_query, found
// without the query engine's nested loop per OPTIONAL: the declarations
// whose name matches, in store order, up to the limit, then each one's
// optional members through Redland's statement look-ups. The names are kept
// between calls while the store's database file is unchanged
// (internal/lean_decl_names.hpp). The store work runs on a layer thread
// (see layer.hpp); each store is open only for the length of its project's
// read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_compose/layer.hpp"
#include "velmora_compose/pack.hpp"
#include "velmora_ontology/lean_store.hpp"

namespace velmora::compose {

// How the ontology stores are reached; only InProcess is offered.
enum class TessaranTransport : std::uint8_t { InProcess, Subprocess };

// The query text as the body of a SPARQL string literal, written by the JSON
// string writer (common::append_json_string) without its quotes: backslash
// and double quote escaped, line feed, carriage return, tab, backspace and
// form feed as their letter escapes and every other control character and
// DEL as \uXXXX (upper-case hex), so no text can end the literal or make the
// query invalid.
[[nodiscard]] std::string escape_lean_query(std::string_view text);

// The SELECT over tsr:declName with the optional kind, signature, source
// location and sorry flag, filtered by CONTAINS(STR(?name), "<escaped>") and
// limited to top_k per project: the rows each project contributes. The scan
// computes them without running it; the tests run it as the oracle.
[[nodiscard]] std::string lean_decl_query(std::string_view escaped_query, std::size_t top_k);

// The local name of a kind IRI: after the last "#", then after the last "/".
[[nodiscard]] std::string decl_kind_of(std::string_view iri);

// The first 400 characters (scalar values) and U+2026 when longer.
[[nodiscard]] std::string cut_statement(std::string_view text);

// One LeanHit from a solution; absent when ?name is not a literal.
[[nodiscard]] std::optional<LeanHit> lean_hit_of(const std::string& project_key, const ontology::Solution& s);

// Scans the project directories of `root` in listing order and gathers at
// most top_k hits. Other "read lean root: {}" / "dir entry: {}" for listing
// failures; Unavailable "no lean projects ingested" without a project
// directory. A project whose store is missing, cannot be opened or fails
// the query is skipped silently. A query holding NUL matches nothing. Once
// `stop` is requested no further store is queried (Other "cancelled").
[[nodiscard]] LayerResult<LeanHit> scan_lean_projects(const std::filesystem::path& root, std::string_view query,
                                                      std::size_t top_k, std::stop_token stop = {});

struct LeanLayer {
  using Hit = LeanHit;
  std::filesystem::path root;
  TessaranTransport transport = TessaranTransport::InProcess;

  // Unavailable for Subprocess and for a root whose metadata cannot be read
  // ("no lean root at {}"); otherwise the scan, on a layer thread. An
  // exception that escapes the scan is
  // QueryFailed "join: {}".
  [[nodiscard]] LayerOp<LeanHit> query(std::string_view query, std::size_t top_k) const;
};

}  // namespace velmora::compose
