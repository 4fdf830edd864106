#pragma once
// What the Lean layer must answer for one store: the rows of its one SPARQL
// query, run by Redland's query engine, as the layer gives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_compose/lean_layer.hpp"
#include "velmora_ontology/lean_store.hpp"

namespace velmora::compose::testing {

inline std::vector<LeanHit> one_query_hits(const std::filesystem::path& store_dir, const std::string& key,
                                           std::string_view q, std::size_t k) {
  auto store = ontology::lean_store_open_read(store_dir);
  EXPECT_TRUE(store);
  if (!store) return {};
  auto results = ontology::lean_store_query(*store, lean_decl_query(escape_lean_query(q), k));
  EXPECT_TRUE(results) << results.error().message();
  std::vector<LeanHit> out;
  if (results)
    for (const auto& s : results->solutions)
      if (auto h = lean_hit_of(key, s)) out.push_back(std::move(*h));
  return out;
}

}  // namespace velmora::compose::testing
