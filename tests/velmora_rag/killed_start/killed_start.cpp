// The next start of writer_wait_test.cpp's kill test, a program of its own
// so it is never listed as a test: `velmora_rag_killed_start <base>
// <workspace>` re-indexes the workspace stored in <base>/ws.sqlite into the
// index under <base> and is killed (exit status 9) as its second part's
// documents are committed. 2 when the files do not open, 3 when the
// re-index ends without that commit.
#include <unistd.h>

#include <filesystem>

#include "velmora_rag/internal/lexical_index.hpp"
#include "velmora_rag/support.hpp"
#include "velmora_rag/workspace_reindex.hpp"

int main(int argc, char** argv) {
  namespace hc = velmora::hypergraph_core;
  namespace rag = velmora::rag;
  if (argc != 3) return 2;
  const std::filesystem::path base = argv[1];
  const auto ws = hc::WorkspaceId::parse(argv[2]);
  ragtest::TestProbe probe;
  probe.on_commit = [](std::span<const rag::internal::LexicalIndex::Change>) {
    ::_exit(9);
    return std::expected<void, rag::RagError>{};
  };
  auto opened = rag::open_unified_index(base, {}, &probe);
  auto store = hc::HypergraphStore::open(base / "ws.sqlite");
  if (!ws || !opened || !store) return 2;
  ragtest::TableEmbedder embedder;
  (void)rag::reindex_workspace_units(*opened, embedder, *ws, *store);
  return 3;
}
