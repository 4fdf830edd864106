/*
 * Sends requests to the worker over one channel and turns each reply or failed exchange into a
 * value or an MlError. A request takes the next id and goes out as one line; the channel's
 * callback then checks the reply against that id. A callback that returns false first leaves its
 * reason in `refused`, which channel_failure hands back. The embed path decodes inside the
 * callback, while the NLI and warm paths decode after the exchange has succeeded.
 */
#include "velmora_ml/ml_handle.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "velmora_common/utf8.hpp"
#include "velmora_ml/internal/embed_reply.hpp"
#include "velmora_ml/internal/ml_wire.hpp"

#ifndef VELMORA_ML_DEFAULT_WORKER_DIR
#define VELMORA_ML_DEFAULT_WORKER_DIR "../velmora-ml-worker"
#endif

namespace velmora::ml {

using nlohmann::json;

std::string WarmResponse::debug() const { return "WarmResponse { warmed_ms: " + warmed_ms.dump() + " }"; }

// The directory is a list element of its own, so a path with blanks stays one argument.
common::Command ml_worker_command(const std::filesystem::path& worker_dir) {
  return common::Command{"uv", {"run", "--frozen", "--directory", worker_dir.string(), "python", "-m", "velmora_ml_worker"}};
}

std::filesystem::path default_ml_worker_dir() { return VELMORA_ML_DEFAULT_WORKER_DIR; }

std::filesystem::path ml_worker_dir_from_env() {
  // The null test must come first: getenv gives null for an unset variable, which must not reach
  // the UTF-8 check.
  if (const char* v = std::getenv("VELMORA_ML_WORKER_CRATE"); v != nullptr && common::is_valid_utf8(v)) {
    return std::filesystem::path(v);
  }
  return default_ml_worker_dir();
}

// worker_dir is used twice in one call, so it is copied: argument order is not fixed, and a move
// could empty it before ml_worker_command reads it.
MlHandle::MlHandle(std::filesystem::path worker_dir, MlTimeouts timeouts)
    : MlHandle(worker_dir, ml_worker_command(worker_dir), timeouts) {}

MlHandle::MlHandle(std::filesystem::path worker_dir, common::Command command, MlTimeouts timeouts)
    : worker_dir_(std::move(worker_dir)), timeouts_(timeouts), channel_(std::move(command)) {}

std::expected<json, MlError> MlHandle::request(std::string_view method, const json& params,
                                               std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto result = request_result(method, params, timeout, std::move(stop));
  if (!result) return std::unexpected(std::move(result.error()));
  // Drops the repeated member names that request_result carries; only the typed decoders look at
  // them.
  return std::move(result->value);
}

std::expected<common::JsonResult, MlError> MlHandle::request_result(std::string_view method, const json& params,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::stop_token stop) {
  const std::uint64_t id = channel_.next_id();
  const std::string line = internal::request_line(id, method, params);
  std::optional<MlError> refused;
  common::JsonResult result;
  // Returning false fails the exchange as Rejected. `result` is written only for an accepted
  // reply.
  auto done = channel_.exchange(line, timeout, std::move(stop), [&](std::string& reply) {
    auto r = internal::take_reply_result(reply, id);
    if (!r) {
      refused = std::move(r.error());
      return false;
    }
    result = std::move(*r);
    return true;
  });
  if (done) return result;
  return std::unexpected(channel_failure(done.error(), std::move(refused), timeout));
}

MlError MlHandle::channel_failure(const common::ChannelError& e, std::optional<MlError> refused,
                                  std::chrono::nanoseconds timeout) const {
  using Kind = common::ChannelError::Kind;
  switch (e.kind) {
    case Kind::Spawn: return MlError::spawn(worker_dir_.string(), e.io);
    case Kind::Io: return MlError::io(e.io);
    case Kind::Closed: return MlError::protocol("worker closed stdout");
    case Kind::Timeout: return MlError::timeout(timeout);
    // MlErrorKind has no cancelled kind, so the ECANCELED code is what tells an abandoned request
    // from other Io errors.
    case Kind::Cancelled: return MlError::io(common::IoError{ECANCELED, "request cancelled"});
    case Kind::Rejected: break;
  }
  // Only Rejected gets here, and a callback sets `refused` before it returns false; the
  // dereference relies on that.
  return std::move(*refused);
}

std::expected<EmbedReply, MlError> MlHandle::embed_text_reply(const std::vector<std::string>& texts,
                                                               std::stop_token stop) {
  const std::uint64_t id = channel_.next_id();
  const std::string line = internal::request_line(id, "embed_text", json{{"texts", texts}});
  std::optional<MlError> refused;
  internal::EmbedDecoded decoded;
  // The reply is decoded while it arrives: a large one is never held whole.
  auto done = channel_.exchange_streamed(line, timeouts_.embed, std::move(stop), [&](common::LineSource& reply) {
    auto r = internal::read_embed_reply(reply, id, texts.size() * kEmbeddingDim);
    // Two failures are kept apart: an error here rejects the exchange, while a readable reply with
    // a bad result is accepted and carries its error inside `decoded`.
    if (!r) {
      refused = std::move(r.error());
      return false;
    }
    decoded = std::move(*r);
    return true;
  });
  if (!done) return std::unexpected(channel_failure(done.error(), std::move(refused), timeouts_.embed));
  // A reply that does not decode keeps the worker.
  if (!decoded) return std::unexpected(MlError::protocol("decode EmbedResponse: " + decoded.error()));
  return std::move(*decoded);
}

EmbedRowsResult MlHandle::embed_text_rows(const std::vector<std::string>& texts, std::stop_token stop) {
  auto reply = embed_text_reply(texts, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->vectors);
}

// The last of three layers: embed_text_reply reads the reply, embed_text_rows drops the model
// name, and this splits the rows into separate vectors.
EmbedResult MlHandle::embed_text(const std::vector<std::string>& texts, std::stop_token stop) {
  auto rows = embed_text_rows(texts, std::move(stop));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->split();
}

NliResult MlHandle::score_nli(const std::vector<NliPair>& pairs, std::stop_token stop) {
  // Made an array explicitly: with no pairs it is sent as [], where a default json value would be
  // sent as null.
  json wire = json::array();
  for (const auto& p : pairs) wire.push_back(json{{"hypothesis", p.hypothesis}, {"premise", p.premise}});
  auto result = request_result("score_nli", json{{"pairs", std::move(wire)}}, timeouts_.score, std::move(stop));
  if (!result) return std::unexpected(std::move(result.error()));
  auto decoded = internal::decode_nli_response(*result);
  if (!decoded) return std::unexpected(MlError::protocol("decode NliResponse: " + decoded.error()));
  return std::move(decoded->scores);
}

std::expected<WarmResponse, MlError> MlHandle::warm(std::stop_token stop) {
  auto result = request_result("warm", json::object(), timeouts_.warm, std::move(stop));
  if (!result) return std::unexpected(std::move(result.error()));
  auto decoded = internal::decode_warm_response(*result);
  if (!decoded) return std::unexpected(MlError::protocol("decode WarmResponse: " + decoded.error()));
  return std::move(*decoded);
}

}  // namespace velmora::ml
