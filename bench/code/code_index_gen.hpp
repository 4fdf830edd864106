#pragma once
// A Rust code index of a given size in the store layout the outside indexer
// writes (store.sqlite and workspace_id.txt), shaped like a large Cargo
// workspace: crates of modules holding functions, types with fields and
// variants, traits, impl blocks with their methods, doc blocks for about
// half the items, external declarations for the std traits and types that
// impls and signatures name, and a few citations. The edges are the
// indexer's: contains, owns, has_doc, has_impl, impls_for, references,
// same_decl and cites. Ids are hash-derived ULIDs, as the indexer's are, so
// id order is not row order.
//
// Also: a workspace evidence store of `velmora.code.symbol` nodes, and a
// semantic index beside a code index (vectors of the documents the daemon
// would embed, with a meta file that vouches for them).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::bench::code {

struct GeneratedIndex {
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::size_t semantic_documents = 0;  // nodes of the embedded kinds with a non-empty name
};

// Writes `dir`/store.sqlite (rollback journal, as a fresh SQLite file has)
// and `dir`/workspace_id.txt holding `workspace` with about `nodes` nodes.
// Deterministic for a seed. Exits the process on any failure.
GeneratedIndex generate_code_index(const std::filesystem::path& dir, const std::string& workspace, std::size_t nodes,
                                   std::uint64_t seed = 1);

// Writes `path` as a workspace store holding `symbols` nodes of kind
// velmora.code.symbol under `workspace` (names drawn like the code index's,
// so some repeat).
void generate_symbol_store(const std::filesystem::path& path, const std::string& workspace, std::size_t symbols,
                           std::uint64_t seed = 2);

// Writes code_dense.tvim, code_dense.idmap.json and code_dense.meta.json
// beside `dir`/store.sqlite: one seeded random vector for every node that
// gets a semantic document, and the meta file for `model_name`.
void generate_semantic_index(const std::filesystem::path& dir, const std::string& model_name);

// Names the queries of the bench pick from: some common (a word many names
// hold), some rare (one item's full name).
std::vector<std::string> common_name_parts();
std::vector<std::string> rare_names(const std::filesystem::path& dir, std::size_t count);

}  // namespace velmora::bench::code
