#pragma once
// What a UnifiedIndex holds. Only this component's code reaches in here.
//
// Locks: `writer_mu` guards the full-text writer slot, `backend_mu` the dense
// backend (exclusive for add/remove, shared for search and save),
// `registry_mu` the registry connection. Where two are held together the
// order is backend, then registry; the full-text readers need no index lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "velmora_rag/internal/lexical_memory.hpp"
#include "velmora_rag/internal/sqlite.hpp"
#include "velmora_rag/internal/unit_filter.hpp"
#include "velmora_retrieval/dense_backend.hpp"

namespace velmora::rag::internal {

// A connection to the full-text file holding the write transaction that
// queued changes live in until the next commit.
struct LexicalWriter {
  Db db;
  Stmt del;
  Stmt ins;
};

// Read connections to the full-text file, handed out one per search so
// concurrent queries do not queue on one connection. Each sees the last
// committed state when its statement starts.
class LexicalReaders {
 public:
  explicit LexicalReaders(std::filesystem::path path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(LexicalReaders* owner, Db db) : owner_(owner), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    [[nodiscard]] sqlite3* get() const { return db_.get(); }

   private:
    LexicalReaders* owner_;
    Db db_;
  };

  [[nodiscard]] std::expected<Lease, RagError> acquire();
  // Hands a connection opened elsewhere to the pool.
  void give(Db db);

 private:
  static constexpr std::size_t kMaxIdle = 16;
  std::filesystem::path path_;
  std::mutex mu_;
  std::vector<Db> idle_;
};

struct IndexState {
  IndexState(std::filesystem::path root_dir, std::filesystem::path lexical)
      : root(std::move(root_dir)), lexical_path(lexical), readers(std::move(lexical)) {}

  std::filesystem::path root;
  std::filesystem::path lexical_path;

  std::mutex writer_mu;
  std::optional<LexicalWriter> writer;
  // Under writer_mu: the changes of the writer's open transaction, which
  // reach `lexical` when it commits; whether `lexical` holds the file's last
  // commit, and the file's data_version (seen from the writer connection, so
  // it moves only when another connection commits) it was read at.
  std::vector<LexicalChange> queued;
  bool lexical_loaded = false;
  std::int64_t lexical_version = 0;
  // The committed documents, searched instead of FTS5 where it gives the
  // same list (see lexical_memory.hpp).
  LexicalMemory lexical;

  // Follows the registry's rows and the backend's ids (unit_filter.hpp);
  // declared before the backend, which reports to it.
  UnitFilterTable filters;

  std::shared_mutex backend_mu;
  std::unique_ptr<retrieval::DenseBackend> backend;

  std::mutex registry_mu;
  Db registry;

  LexicalReaders readers;

  std::size_t dim = retrieval::kDenseDim;
  std::uint8_t bit_width = retrieval::kDenseBitWidth;
};

// The lexical list from the in-memory copy, read from the file first when
// it is not loaded or another connection has committed since. Absent when
// the copy cannot answer the words (see LexicalMemory::search). Takes
// writer_mu briefly, then the copy shared.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint64_t>>, RagError> search_lexical_memory(
    IndexState& s, std::span<const std::string_view> words, const LexicalMemory::Filter& filter, std::size_t k);

}  // namespace velmora::rag::internal
