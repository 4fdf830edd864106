#pragma once
// The error of the ML worker client, the embedders and the NLI scorer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora_common/worker_error.hpp"

namespace velmora::ml {

enum class MlErrorKind : std::uint8_t { Spawn, Io, Timeout, Remote, Protocol, Decode };

// The fields, spawn, io, timeout and protocol and the accessors are the
// worker error core's (velmora_common/worker_error.hpp):
//   spawn     "failed to spawn ml worker at {dir, quoted}: {source}"
//   io        "io: {source}"
//   timeout   "worker timed out after {after, short form}"
//   protocol  "protocol violation: {detail}"
class MlError : public common::WorkerErrorCore<MlError, MlErrorKind, MlErrorKind::Decode> {
 public:
  using Kind = MlErrorKind;

  // "worker returned an error: {message}"
  [[nodiscard]] static MlError remote(std::string message) { return with_detail(Kind::Remote, std::move(message)); }
  // "json: {json_error}", for a JSON document that does not parse or decode.
  [[nodiscard]] static MlError decode(std::string json_error) {
    return with_detail(Kind::Decode, std::move(json_error));
  }

  // The display text.
  [[nodiscard]] std::string message() const;
  // The variant and its fields, for logs: `Timeout(60s)`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const MlError&, const MlError&) = default;

 private:
  friend WorkerErrorCore;
  explicit MlError(Kind kind) : WorkerErrorCore(kind) {}
};

}  // namespace velmora::ml
