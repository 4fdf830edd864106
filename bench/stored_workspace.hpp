#pragma once
// A data root holding one stored workspace of a given number of units (each
// claim gives two: its assertion and its evidence span), written through the
// store's own appends, for the benches that start the daemon over it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hypergraph_core/construct.hpp"
#include "hypergraph_core/internal/store_impl.hpp"
#include "hypergraph_core/kind_registry.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"

namespace velmora::bench {

inline std::string claim_text(std::size_t i) {
  return "Claim " + std::to_string(i) + ": the measured effect holds across the cohorts studied in this work.";
}
inline std::string span_text(std::size_t i) {
  return "Evidence " + std::to_string(i) + ": table 3 reports the effect in every cohort, with narrow intervals.";
}

// <base>/units-<units>, with workspaces/<id>.sqlite, home/ and library/;
// made once (a "ready" file marks it done) and reused by later runs.
inline std::filesystem::path workspace_root(const std::filesystem::path& base, std::size_t units) {
  namespace fs = std::filesystem;
  namespace hc = velmora::hypergraph_core;
  const fs::path root = base / ("units-" + std::to_string(units));
  if (fs::exists(root / "ready")) return root;
  fs::remove_all(root);
  fs::create_directories(root / "workspaces");
  fs::create_directories(root / "home");
  fs::create_directories(root / "library");
  const auto ws = hc::WorkspaceId::mint();
  auto store = hc::open_hypergraph_store(root / "workspaces" / (ws.to_string() + ".sqlite"));
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  {
    // Made once and thrown away when a run breaks off: no syncing needed.
    auto conn = hc::internal::hold_connection(*store);
    (void)conn.get().exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY");
  }
  auto registry = hc::kind_registry_new();
  const auto who = hc::PrincipalId::mint();
  for (std::size_t i = 0; i < units / 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto node = hc::node_new(
          hc::NewNode{.id = std::nullopt,
                      .workspace_id = ws,
                      .kind = *hc::SchemaKind::make(k == 0 ? "velmora.claim.assertion" : "velmora.evidence.pdf_span"),
                      .schema_version = {0, 1},
                      .attrs = {{"text", k == 0 ? claim_text(i) : span_text(i)}},
                      .i18n = {},
                      .created_at = 1700000000,
                      .created_by = who},
          *registry);
      if (!node || !store->append_node(*node)) {
        std::fprintf(stderr, "append failed\n");
        std::exit(1);
      }
    }
  }
  std::ofstream(root / "ready") << "ok\n";
  return root;
}

}  // namespace velmora::bench
