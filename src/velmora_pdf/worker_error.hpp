#pragma once
// The error of the PDF worker client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora_common/worker_error.hpp"

namespace velmora::pdf {

enum class WorkerErrorKind : std::uint8_t { Spawn, Io, Timeout, Restarted, Remote, Protocol, Base64 };

// The fields, spawn, io, timeout and protocol and the accessors are the
// worker error core's (velmora_common/worker_error.hpp):
//   spawn     "failed to spawn worker at {path}: {source}"
//   io        "worker i/o error: {source}"
//   timeout   "worker request timed out after {after, short form}"
//   protocol  "worker protocol violation: {detail}"
class WorkerError : public common::WorkerErrorCore<WorkerError, WorkerErrorKind, WorkerErrorKind::Base64> {
 public:
  using Kind = WorkerErrorKind;

  // "worker process died mid-request and was reaped; retry will respawn"
  [[nodiscard]] static WorkerError restarted() { return WorkerError(Kind::Restarted); }
  // "worker returned error code {code}: {message}"
  [[nodiscard]] static WorkerError remote(std::int32_t code, std::string message) {
    WorkerError e = with_detail(Kind::Remote, std::move(message));
    e.code_ = code;
    return e;
  }
  // "base64 decode failed: {detail}"; the client itself never returns it.
  [[nodiscard]] static WorkerError base64(std::string detail) { return with_detail(Kind::Base64, std::move(detail)); }

  // The code of Remote; zero otherwise.
  [[nodiscard]] std::int32_t code() const { return code_; }

  [[nodiscard]] std::string message() const;
  // The variant and its fields: `Remote { code: 7, message: "bad pdf" }`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const WorkerError&, const WorkerError&) = default;

 private:
  friend WorkerErrorCore;
  explicit WorkerError(Kind kind) : WorkerErrorCore(kind) {}

  std::int32_t code_ = 0;
};

}  // namespace velmora::pdf
