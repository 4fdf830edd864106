#include "velmora_rust_indexer/code_index_store.hpp"

#include <system_error>

#include "velmora_common/blake3.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_platform/known_folders.hpp"
#include "velmora_rust_indexer/internal/index_cache.hpp"

namespace velmora::rust_indexer {

std::filesystem::path code_index_store_path(std::string_view workspace_root) {
  std::filesystem::path base = platform::user_profile_dir().value_or(std::filesystem::path("/root"));
  base /= ".velmora/rust";
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(workspace_root), ec);
  const std::string text = ec ? common::utf8_lossy(workspace_root) : common::utf8_lossy(canonical.native());
  const std::string digest = common::blake3_hex(text).substr(0, 16);
  return base / digest / "store.sqlite";
}

std::expected<CodeIndexStore, IndexerError> open_code_index_store(std::string_view workspace_root) {
  const std::filesystem::path store_path = code_index_store_path(workspace_root);
  // Looked at before anything is read: what is read after is at least as
  // new, and any later change moves the look.
  const auto look = common::FilesLook::of_sqlite(store_path);
  if (!look.first_exists()) return std::unexpected(IndexerError::no_index(std::filesystem::path(workspace_root)));

  const std::filesystem::path sidecar = store_path.parent_path() / "workspace_id.txt";
  auto text = common::read_file(sidecar);
  if (!text || !common::is_valid_utf8(*text))
    return std::unexpected(IndexerError::missing_workspace_id_sidecar(sidecar));
  auto id = hypergraph_core::WorkspaceId::parse(common::trim_white_space(*text));
  if (!id)
    return std::unexpected(
        IndexerError::invalid_workspace_id(sidecar, hypergraph_core::HypergraphError::invalid_ulid(id.error()).message()));

  auto tables = internal::tables_for(look, *id);
  CodeIndexStore out{*id, store_path, std::move(tables.tables), std::make_shared<internal::CallConnection>(store_path)};
  // Nothing kept answers for the files as they are: the call reads, and a
  // store SQLite will not open fails it here.
  if (!tables.found) {
    if (auto db = out.store(); !db) {
      internal::drop_tables(look, *id);
      return std::unexpected(IndexerError::substrate(std::move(db.error())));
    }
  }
  return out;
}

std::expected<const hypergraph_core::HypergraphStore*, hypergraph_core::HypergraphError> CodeIndexStore::store() const {
  return connection->get();
}

}  // namespace velmora::rust_indexer
