#pragma once
// EngineError: the error of the engine operations behind the claim, evidence,
// finding and retrieval tools. Five variants carry a text, seven wrap a
// component's error; message() reads outside in ("claims: invalid claim
// shape: text is empty"). The MCP layer maps it onto a tool error
// (mcp/tools/tool_errors.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "hypergraph_core/error.hpp"
#include "velmora_claims/error.hpp"
#include "velmora_common/child_process.hpp"
#include "velmora_ml/ml_error.hpp"
#include "velmora_pdf/worker_error.hpp"
#include "velmora_retrieval/error.hpp"
#include "velmora_rust_indexer/indexer_error.hpp"

namespace velmora::daemon::engine {

class EngineError {
 public:
  // Declaration order; message templates in the comments.
  enum class Kind {
    UnknownWorkspace,  // "workspace not found: {}"
    UnknownDocument,   // "document not found: {}"
    UnknownSpan,       // "span not found: {}"
    Worker,            // "worker error: {}"
    Substrate,         // "substrate error: {}"
    Io,                // "io: {}"
    BadRequest,        // "bad request: {}"
    Indexer,           // "indexer: {}"
    Claims,            // "claims: {}"
    Ml,                // "ml worker: {}"
    Retrieval,         // "retrieval: {}"
    NotImplemented,    // "not implemented: {}"
  };

  [[nodiscard]] static EngineError unknown_workspace(std::string id);
  [[nodiscard]] static EngineError unknown_document(std::string id);
  [[nodiscard]] static EngineError unknown_span(std::string id);
  [[nodiscard]] static EngineError worker(pdf::WorkerError e);
  [[nodiscard]] static EngineError substrate(hypergraph_core::HypergraphError e);
  [[nodiscard]] static EngineError io(common::IoError e);
  [[nodiscard]] static EngineError io(const std::error_code& ec);
  [[nodiscard]] static EngineError bad_request(std::string text);
  [[nodiscard]] static EngineError indexer(rust_indexer::IndexerError e);
  [[nodiscard]] static EngineError claims(claims::ClaimsError e);
  [[nodiscard]] static EngineError ml(ml::MlError e);
  [[nodiscard]] static EngineError retrieval(retrieval::RetrievalError e);
  [[nodiscard]] static EngineError not_implemented(std::string what);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text of the five text variants; empty otherwise.
  [[nodiscard]] const std::string& text() const;
  // The wrapped error of the matching variant, else null.
  [[nodiscard]] const pdf::WorkerError* worker_error() const { return std::get_if<pdf::WorkerError>(&payload_); }
  [[nodiscard]] const hypergraph_core::HypergraphError* substrate_error() const {
    return std::get_if<hypergraph_core::HypergraphError>(&payload_);
  }
  [[nodiscard]] const common::IoError* io_error() const { return std::get_if<common::IoError>(&payload_); }
  [[nodiscard]] const rust_indexer::IndexerError* indexer_error() const {
    return std::get_if<rust_indexer::IndexerError>(&payload_);
  }
  [[nodiscard]] const claims::ClaimsError* claims_error() const { return std::get_if<claims::ClaimsError>(&payload_); }
  [[nodiscard]] const ml::MlError* ml_error() const { return std::get_if<ml::MlError>(&payload_); }
  [[nodiscard]] const retrieval::RetrievalError* retrieval_error() const {
    return std::get_if<retrieval::RetrievalError>(&payload_);
  }

  // The display text: the template filled with the payload text or the
  // wrapped error's own message, nothing added.
  [[nodiscard]] std::string message() const;
  // The wrapped error's message for the seven wrapping variants; absent for
  // the text variants.
  [[nodiscard]] std::optional<std::string> source() const;
  // The variant name and the payload's debug form: `UnknownSpan("X")`.
  [[nodiscard]] std::string debug() const;

 private:
  using Payload = std::variant<std::string, pdf::WorkerError, hypergraph_core::HypergraphError, common::IoError,
                               rust_indexer::IndexerError, claims::ClaimsError, ml::MlError, retrieval::RetrievalError>;
  EngineError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace velmora::daemon::engine
