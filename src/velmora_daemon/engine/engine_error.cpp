/*
 * Builds engine errors and turns them into text. Each factory pairs a Kind with the payload type
 * that belongs to it, and the private constructor makes the factories the way in. message() and
 * debug() look up their fixed part by the Kind's number and take the rest from the payload, so the
 * enum, both tables and the factories have to agree.
 */
#include "velmora_daemon/engine/engine_error.hpp"

#include "velmora_common/log.hpp"

namespace velmora::daemon::engine {

namespace {

// Indexed by the Kind's integer value, as is kPrefixes below. A new Kind needs an entry at the
// same position in both, or later kinds print under a wrong name.
constexpr std::string_view kNames[] = {"UnknownWorkspace", "UnknownDocument", "UnknownSpan", "Worker",
                                       "Substrate",        "Io",              "BadRequest",  "Indexer",
                                       "Claims",           "Ml",              "Retrieval",   "NotImplemented"};
constexpr std::string_view kPrefixes[] = {"workspace not found: ", "document not found: ", "span not found: ",
                                          "worker error: ",        "substrate error: ",    "io: ",
                                          "bad request: ",         "indexer: ",            "claims: ",
                                          "ml worker: ",           "retrieval: ",          "not implemented: "};

// text() returns a reference, so the empty answer needs an object that outlives the call.
const std::string kEmpty;

}  // namespace

EngineError EngineError::unknown_workspace(std::string id) { return {Kind::UnknownWorkspace, std::move(id)}; }
EngineError EngineError::unknown_document(std::string id) { return {Kind::UnknownDocument, std::move(id)}; }
EngineError EngineError::unknown_span(std::string id) { return {Kind::UnknownSpan, std::move(id)}; }
EngineError EngineError::worker(pdf::WorkerError e) { return {Kind::Worker, std::move(e)}; }
EngineError EngineError::substrate(hypergraph_core::HypergraphError e) { return {Kind::Substrate, std::move(e)}; }
EngineError EngineError::io(common::IoError e) { return {Kind::Io, std::move(e)}; }
// Converted to IoError first, so both io overloads store the same payload type and io_error()
// finds either.
EngineError EngineError::io(const std::error_code& ec) { return {Kind::Io, common::IoError::from(ec)}; }
EngineError EngineError::bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
EngineError EngineError::indexer(rust_indexer::IndexerError e) { return {Kind::Indexer, std::move(e)}; }
EngineError EngineError::claims(claims::ClaimsError e) { return {Kind::Claims, std::move(e)}; }
EngineError EngineError::ml(ml::MlError e) { return {Kind::Ml, std::move(e)}; }
EngineError EngineError::retrieval(retrieval::RetrievalError e) { return {Kind::Retrieval, std::move(e)}; }
EngineError EngineError::not_implemented(std::string what) { return {Kind::NotImplemented, std::move(what)}; }

const std::string& EngineError::text() const {
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

std::optional<std::string> EngineError::source() const {
  // The branch is picked at compile time by payload type; IoError needs its own because its text
  // is read from a field, while the other wrapped errors offer message().
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, common::IoError>) {
          return p.text;
        } else {
          return p.message();
        }
      },
      payload_);
}

std::string EngineError::message() const {
  // Claims is number 8, so it picks "claims: ", and the wrapped error's message follows.
  const auto prefix = kPrefixes[static_cast<int>(kind_)];
  // These five kinds are the ones whose factories store a string. For a string payload source() is
  // absent, so a text kind left out of this list would print its bare prefix.
  return std::string(prefix) + (kind_ == Kind::UnknownWorkspace || kind_ == Kind::UnknownDocument ||
                                        kind_ == Kind::UnknownSpan || kind_ == Kind::BadRequest ||
                                        kind_ == Kind::NotImplemented
                                    ? text()
                                    : source().value_or(std::string()));
}

std::string EngineError::debug() const {
  // Text is quoted while a wrapped error brings its own debug form, so unknown_document("D7")
  // gives UnknownDocument("D7").
  const std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return log::debug_quote(p);
        } else {
          return p.debug();
        }
      },
      payload_);
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + inner + ")";
}

}  // namespace velmora::daemon::engine
