#pragma once
// Xapian's bare index over a stored workspace's texts (claims and their
// spans, in the stored order), the peer of the query rows.
#include <cstddef>
#include <filesystem>

#include "../bench_daemon.hpp"
#include "../stored_workspace.hpp"
#include "xapian_peer.hpp"

namespace velmora::bench {

inline XapianPeer stored_workspace_peer(const char* bench, const std::filesystem::path& dir, std::size_t units) {
  std::filesystem::remove_all(dir);
  auto peer = XapianPeer::create(dir);
  if (!peer) bench_failed(bench, "xapian peer: " + peer.error());
  for (std::size_t i = 0; i < units / 2; ++i)
    if (!peer->add(claim_text(i)) || !peer->add(span_text(i))) bench_failed(bench, "xapian peer: add failed");
  if (auto c = peer->commit(); !c) bench_failed(bench, "xapian peer: " + c.error());
  return std::move(*peer);
}

}  // namespace velmora::bench
