#pragma once
// The error of the ML worker client, the embedders and the NLI scorer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora_common/child_process.hpp"

namespace velmora::ml {

class MlError {
 public:
  enum class Kind : std::uint8_t { Spawn, Io, Timeout, Remote, Protocol, Decode };

  // "failed to spawn ml worker at {dir, quoted}: {source}"
  [[nodiscard]] static MlError spawn(std::string worker_dir, common::IoError source);
  // "io: {source}"
  [[nodiscard]] static MlError io(common::IoError source);
  // "worker timed out after {after, short form}"
  [[nodiscard]] static MlError timeout(std::chrono::nanoseconds after);
  // "worker returned an error: {message}"
  [[nodiscard]] static MlError remote(std::string message);
  // "protocol violation: {detail}"
  [[nodiscard]] static MlError protocol(std::string detail);
  // "json: {json_error}", for a JSON document that does not parse or decode.
  [[nodiscard]] static MlError decode(std::string json_error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The worker directory of Spawn; empty otherwise.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The I/O error of Spawn and Io.
  [[nodiscard]] const std::optional<common::IoError>& io_error() const { return io_; }
  // The limit of Timeout; zero otherwise.
  [[nodiscard]] std::chrono::nanoseconds timeout_after() const { return timeout_; }
  // The text carried by Remote, Protocol and Decode; empty otherwise.
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // The display text.
  [[nodiscard]] std::string message() const;
  // The cause's text: the I/O error of Spawn and Io, the JSON error of
  // Decode; absent for the others.
  [[nodiscard]] std::optional<std::string> source() const;
  // The variant and its fields, for logs: `Timeout(60s)`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const MlError&, const MlError&) = default;

 private:
  explicit MlError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  std::optional<common::IoError> io_;
  std::chrono::nanoseconds timeout_{0};
  std::string detail_;
};

}  // namespace velmora::ml
