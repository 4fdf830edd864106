#pragma once
// StoreReader: the point reads of one caller that makes many in a row (a
// provenance walk reads every node and edge of a chain), with each statement
// prepared at its first use and kept until the reader goes, rather than once
// per read. Every read answers as the store's own read of that name does
// (the same rows, order, conversions and errors), and takes the store's
// mutex for itself alone: nothing is held between two reads, and a read
// sees what was appended before it.
//
// One thread at a time uses a reader; it must go before its store.
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"

namespace velmora::hypergraph_core {

class StoreReader {
 public:
  explicit StoreReader(const HypergraphStore& store);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;
  // Finalises the kept statements under the store's mutex.
  ~StoreReader();

  // As HypergraphStore::get_node.
  [[nodiscard]] std::expected<std::optional<Node>, HypergraphError> get_node(NodeId id);
  // As HypergraphStore::edges_from.
  [[nodiscard]] std::expected<std::vector<Edge>, HypergraphError> edges_from(NodeId source);

 private:
  struct Statements;
  HypergraphStore::Impl& impl_;
  std::unique_ptr<Statements> kept_;
};

}  // namespace velmora::hypergraph_core
