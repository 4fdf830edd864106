#pragma once
// The error of the PDF worker client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora_common/child_process.hpp"

namespace velmora::pdf {

class WorkerError {
 public:
  enum class Kind : std::uint8_t { Spawn, Io, Timeout, Restarted, Remote, Protocol, Base64 };

  // "failed to spawn worker at {path}: {source}"
  [[nodiscard]] static WorkerError spawn(std::string worker_path, common::IoError source);
  // "worker i/o error: {source}"
  [[nodiscard]] static WorkerError io(common::IoError source);
  // "worker request timed out after {after, short form}"
  [[nodiscard]] static WorkerError timeout(std::chrono::nanoseconds after);
  // "worker process died mid-request and was reaped; retry will respawn"
  [[nodiscard]] static WorkerError restarted();
  // "worker returned error code {code}: {message}"
  [[nodiscard]] static WorkerError remote(std::int32_t code, std::string message);
  // "worker protocol violation: {detail}"
  [[nodiscard]] static WorkerError protocol(std::string detail);
  // "base64 decode failed: {detail}"; the client itself never returns it.
  [[nodiscard]] static WorkerError base64(std::string detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The worker path of Spawn; empty otherwise.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The I/O error of Spawn and Io.
  [[nodiscard]] const std::optional<common::IoError>& io_error() const { return io_; }
  [[nodiscard]] std::chrono::nanoseconds timeout_after() const { return timeout_; }
  // The code of Remote; zero otherwise.
  [[nodiscard]] std::int32_t code() const { return code_; }
  // The text of Remote, Protocol and Base64; empty otherwise.
  [[nodiscard]] const std::string& detail() const { return detail_; }

  [[nodiscard]] std::string message() const;
  // The I/O error of Spawn and Io, the decoding error of Base64; absent for
  // the others.
  [[nodiscard]] std::optional<std::string> source() const;
  // The variant and its fields: `Remote { code: 7, message: "bad pdf" }`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const WorkerError&, const WorkerError&) = default;

 private:
  explicit WorkerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  std::optional<common::IoError> io_;
  std::chrono::nanoseconds timeout_{0};
  std::int32_t code_ = 0;
  std::string detail_;
};

}  // namespace velmora::pdf
