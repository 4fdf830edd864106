#pragma once
// The structural queries over an opened code index: symbols by name, impl
// blocks by implemented name, references into named items, cites edges with
// their keys resolved against the citation library, per-kind statistics and
// the crate list. Names match as contiguous case-sensitive bytes (the empty
// query matches every name); rows are stably sorted on the keys each query
// names, compared as bytes. Each query reads through the store's mutex and
// is safe beside other calls on their own connections.
//
// Every row is written by its write_json overload, members in the row's
// order (cite rows in byte order of their names); a list of rows is an
// array (common::json_text).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hypergraph_core/records.hpp"
#include "velmora_cite/error.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_rust_indexer/code_index_store.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::rust_indexer {

struct SymbolHit {
  std::string id;
  std::string kind;
  std::string name;
  std::string file;
  std::uint64_t line = 0;
  friend bool operator==(const SymbolHit&, const SymbolHit&) = default;
};

// Nodes of DEFAULT_SYMBOL_KINDS (or of the one kind `kind` names after
// normalize_code_kind) whose name contains `query`, sorted by name then
// kind. BadSchemaKind when the filter is no valid kind; Substrate when a
// read fails.
[[nodiscard]] std::expected<std::vector<SymbolHit>, IndexerError> find_code_symbols(
    const CodeIndexStore& store, std::string_view query, const std::optional<std::string>& kind);
// The first `limit` rows find_code_symbols gives, without finding the rest.
[[nodiscard]] std::expected<std::vector<SymbolHit>, IndexerError> first_code_symbols(
    const CodeIndexStore& store, std::string_view query, const std::optional<std::string>& kind, std::size_t limit);
void write_json(common::JsonOut& out, const SymbolHit& row);

struct ImplHit {
  std::string impl_id;
  std::string impl_name;  // "(impl)" when the node has no string name
  std::string impl_file;
  std::uint64_t impl_line = 0;
  std::string target_name;
  friend bool operator==(const ImplHit&, const ImplHit&) = default;
};

// Appends the row for (impl node, target name) unless that pair is in
// `seen`, which it then joins.
void push_impl_hit(std::set<std::pair<std::string, std::string>>& seen, const hypergraph_core::Node& impl,
                   const std::string& target_name, std::vector<ImplHit>& rows);

// Impl blocks whose implemented type or trait has a name containing
// `target`, through impls_for edges (impl -> target) and then has_impl edges
// (target -> impl), one row per (impl, target name), sorted by target name
// then impl name. Missing nodes are skipped; Substrate when a read fails.
[[nodiscard]] std::expected<std::vector<ImplHit>, IndexerError> find_code_impls(const CodeIndexStore& store,
                                                                                 std::string_view target);
void write_json(common::JsonOut& out, const ImplHit& row);

struct ReferenceHit {
  std::string referencing_id;
  std::string referencing_name;
  std::string referencing_kind;
  std::string referencing_file;
  std::uint64_t referencing_line = 0;
  std::string target_name;
  friend bool operator==(const ReferenceHit&, const ReferenceHit&) = default;
};

// Sources of the references edges into every code node whose name contains
// `target`; adjacent rows with the same referencing id and target name are
// collapsed, then rows are sorted by target name and referencing name.
// Substrate when a read fails.
[[nodiscard]] std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references(
    const CodeIndexStore& store, std::string_view target);
void write_json(common::JsonOut& out, const ReferenceHit& row);

struct CiteHit {
  std::string cite_key;  // "" when the edge has no string cite_key
  std::string citing_name;
  std::string citing_kind;
  std::string citing_file;
  std::uint64_t citing_line = 0;
  bool resolved = false;
  std::optional<std::string> title;
  friend bool operator==(const CiteHit&, const CiteHit&) = default;
};

// One row per cites edge whose source's name contains `target`, sorted by
// the citing name then the key; every row unresolved. Substrate when a read
// fails.
[[nodiscard]] std::expected<std::vector<CiteHit>, IndexerError> find_code_cites(const CodeIndexStore& store,
                                                                                 std::string_view target);

// Opens the citation library at `library_root` (creating its folders) and
// resolves each row's key with read_entry: a readable entry sets `resolved`
// and its title, any failure leaves the row unresolved. A key holding "/",
// "\" or ":" is never looked up. Fails only when the library cannot be
// opened, with that citation error.
[[nodiscard]] std::expected<void, cite::CiteError> resolve_code_cites(std::vector<CiteHit>& rows,
                                                                      const std::filesystem::path& library_root);
void write_json(common::JsonOut& out, const CiteHit& row);

struct RustStats {
  std::string workspace_root;  // as given
  std::string store_path;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  std::map<std::string, std::uint64_t> nodes_by_kind;  // only kinds with nodes
  std::map<std::string, std::uint64_t> edges_by_kind;
  friend bool operator==(const RustStats&, const RustStats&) = default;
};

// Totals of the store's workspace and per-kind counts of the code
// vocabulary. Substrate when any count or read fails (no partial result).
[[nodiscard]] std::expected<RustStats, IndexerError> code_index_stats(const CodeIndexStore& store,
                                                                      std::string_view workspace_root);
void write_json(common::JsonOut& out, const RustStats& stats);

struct CrateRow {
  std::string name;
  std::string version;
  std::string manifest_path;
  friend bool operator==(const CrateRow&, const CrateRow&) = default;
};

// The crate nodes of the store's workspace, stably sorted by name.
[[nodiscard]] std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(const CodeIndexStore& store);
void write_json(common::JsonOut& out, const CrateRow& row);

// ---- by workspace root ---------------------------------------------------
// Each query above on the index of `workspace_root`, opened for the call and
// closed before it returns: open_code_index_store's errors first, then the
// query's.

[[nodiscard]] std::expected<std::vector<SymbolHit>, IndexerError> find_code_symbols(
    std::string_view workspace_root, std::string_view query, const std::optional<std::string>& kind);
[[nodiscard]] std::expected<std::vector<ImplHit>, IndexerError> find_code_impls(std::string_view workspace_root,
                                                                                 std::string_view target);
[[nodiscard]] std::expected<std::vector<ReferenceHit>, IndexerError> find_code_references(
    std::string_view workspace_root, std::string_view target);
// The index's error, or the library's when it cannot be opened (also when
// no row cites anything).
using CodeCitesError = std::variant<IndexerError, cite::CiteError>;
[[nodiscard]] std::expected<std::vector<CiteHit>, CodeCitesError> find_code_cites(
    std::string_view workspace_root, std::string_view target, const std::filesystem::path& library_root);
[[nodiscard]] std::expected<RustStats, IndexerError> code_index_stats(std::string_view workspace_root);
[[nodiscard]] std::expected<std::vector<CrateRow>, IndexerError> list_code_crates(std::string_view workspace_root);

}  // namespace velmora::rust_indexer
