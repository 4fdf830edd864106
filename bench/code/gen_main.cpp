// code_index_gen DIR NODES [symbols|semantic]: one generated code index (or
// a symbol store, or the semantic index beside an index) for manual runs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "code_index_gen.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: code_index_gen DIR NODES [symbols|semantic]\n");
    return 2;
  }
  const std::string ws = "01HBENCHC0DE1NDEX000000000";
  const std::string what = argc > 3 ? argv[3] : "index";
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  if (what == "symbols") {
    velmora::bench::code::generate_symbol_store(std::filesystem::path(argv[1]) / (ws + ".sqlite"), ws, n);
  } else if (what == "semantic") {
    velmora::bench::code::generate_semantic_index(argv[1], "all-MiniLM-L6-v2");
  } else {
    auto g = velmora::bench::code::generate_code_index(argv[1], ws, n);
    std::printf("nodes %zu edges %zu semantic documents %zu\n", g.nodes, g.edges, g.semantic_documents);
  }
  return 0;
}
