#pragma once
// The per-workspace hybrid retriever over an index an outside writer builds
// under a root:
//   <root>/workspaces/<id>.fts5         FTS5 table docs(node_id UNINDEXED,
//                                       kind UNINDEXED, text)
//   <root>/workspaces/<id>.sqlite       must exist; base path of the dense index
//   <root>/workspaces/<id>.tvim         dense vectors
//   <root>/workspaces/<id>.idmap.json   vector id -> node id
// The daemon adds nothing to these files; opening creates the full-text file
// and an empty `docs` table only when they are missing. Each opening opens
// the full-text file anew; the dense index it loaded is kept for the next
// openings while the vector file and the id map keep their identities
// (velmora_common/kept_state.hpp), so they answer as a new daemon would.
//
// Thread-safety: a retriever may be searched from several threads at once;
// each search has its own statement, and the searches take the full-text
// connection in turn.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_compose/compose_error.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_retrieval/error.hpp"

namespace velmora::compose {

struct HybridHit {
  std::string node_id;
  std::optional<std::string> kind;  // absent for a node only the dense side found
  float score = 0;
  float lex_score = 0;
  float dense_score = 0;
  friend bool operator==(const HybridHit&, const HybridHit&) = default;
};

// Candidates each side contributes, whatever k is.
inline constexpr std::size_t kSideCandidates = 50;

// "fts5: An index exists but the schema does not match."
inline constexpr std::string_view kSchemaMismatch = "An index exists but the schema does not match.";

class WorkspaceRetriever {
 public:
  ~WorkspaceRetriever();
  WorkspaceRetriever(const WorkspaceRetriever&) = delete;
  WorkspaceRetriever& operator=(const WorkspaceRetriever&) = delete;

  // Creates the full-text file's parent directories (Io), opens it
  // (FullTextDirectory), checks or creates the docs table (FullText, the
  // schema mismatch text for a table of other columns), then takes the
  // dense index at the substrate path as kept, or loads it (the Invariant
  // errors of open_dense_index).
  [[nodiscard]] static std::expected<std::unique_ptr<WorkspaceRetriever>, retrieval::RetrievalError> open(
      const std::filesystem::path& index_path, const std::filesystem::path& substrate_path,
      std::shared_ptr<ml::Embedder> embedder);

  struct State;

 private:
  explicit WorkspaceRetriever(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;

  friend std::expected<std::vector<HybridHit>, retrieval::RetrievalError> workspace_hybrid_search(
      const WorkspaceRetriever& r, std::string_view query, float lex_weight, float dense_weight, std::size_t k);
};

// `<root>/workspaces/<id>.fts5`, `<root>/workspaces/<id>.sqlite`.
[[nodiscard]] std::filesystem::path workspace_index_path(const std::filesystem::path& root, std::string_view id);
[[nodiscard]] std::filesystem::path workspace_substrate_path(const std::filesystem::path& root, std::string_view id);

// True when `id` can stand as one file-name component: not empty, not "."
// or "..", no "/", backslash or NUL.
[[nodiscard]] bool is_plain_workspace_id(std::string_view id);

// Unavailable "no fts5 index at {} (workspace not indexed yet)" and "no
// workspace substrate at {} (workspace not indexed yet)" for missing files;
// an Io not-found failure of the opening is Unavailable with its display;
// every other failure QueryFailed "open retrieval index: {}". An id that is
// not a plain name is Unavailable "workspace id is not a plain name: {}"
// before any path is formed.
[[nodiscard]] std::expected<std::shared_ptr<WorkspaceRetriever>, ComposeError> open_workspace_retriever(
    const std::filesystem::path& root, std::string_view workspace_id, std::shared_ptr<ml::Embedder> embedder);

// At most k hits, best first: up to 50 full-text candidates (the query's
// words as quoted terms, so no text fails to parse) and up to 50 dense
// candidates for the embedded query, fused per node as lex_weight * (score /
// best score) + dense_weight * clamp(dense score). Failures: FullText for a
// failed full-text search, Ml for the embedder, Invariant "weights must sum
// to 1.0; got {} + {} = {}"; a failing dense search only drops the dense
// part.
[[nodiscard]] std::expected<std::vector<HybridHit>, retrieval::RetrievalError> workspace_hybrid_search(
    const WorkspaceRetriever& r, std::string_view query, float lex_weight, float dense_weight, std::size_t k);

}  // namespace velmora::compose
