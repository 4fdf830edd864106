#pragma once
// StoreReader: the point reads of one caller that makes many in a row (a
// provenance walk reads every node and edge of a chain), with each statement
// prepared at its first use and kept until the reader goes, rather than once
// per read. Every read answers as the store's own read of that name does
// (the same rows, order, conversions and errors).
//
// Reads come in runs: the first read of a run takes the store's mutex and
// begins a read transaction, which the next reads share, for up to
// kReaderRun or kReaderRunReads of them; then both are let go, so writers in
// this process and in others have their turn, and the next read begins a
// new run. SQLite's file locks are so taken once a run, not once a read. In
// the rollback journal a run's shared lock keeps other processes' commits
// out, so a read still sees everything committed before it.
//
// One thread at a time uses a reader; it must go before its store. While a
// run is held that thread makes no other call on the store (it would wait
// for itself): release() ends the run before other work.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"
#include "hypergraph_core/records.hpp"
#include "hypergraph_core/store.hpp"

namespace velmora::hypergraph_core {

inline constexpr std::chrono::milliseconds kReaderRun{2};
inline constexpr std::size_t kReaderRunReads = 1024;

class StoreReader {
 public:
  // `run_reads`: the most reads a run holds (at least 1).
  explicit StoreReader(const HypergraphStore& store, std::size_t run_reads = kReaderRunReads);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;
  // Ends the run and finalises the kept statements under the store's mutex.
  ~StoreReader();

  // Ends the run held, if any; the next read begins another.
  void release();

  // As HypergraphStore::get_node.
  [[nodiscard]] std::expected<std::optional<Node>, HypergraphError> get_node(NodeId id);
  // As HypergraphStore::edges_from.
  [[nodiscard]] std::expected<std::vector<Edge>, HypergraphError> edges_from(NodeId source);

 private:
  struct Statements;
  struct Run;
  // The run to read in: the one held, unless it is past its time or reads.
  std::expected<void, HypergraphError> hold();

  HypergraphStore::Impl& impl_;
  std::unique_ptr<Statements> kept_;
  std::unique_ptr<Run> run_;
  std::size_t run_reads_;
};

}  // namespace velmora::hypergraph_core
