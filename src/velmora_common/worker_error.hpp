#pragma once
// What the errors of the ML and PDF worker clients share. Both talk to a
// child over the JSON-lines channel, so both fail the same ways: the worker
// could not be started, its pipes failed, the deadline passed, it answered
// with an error, or it broke the protocol. Each client's error derives from
// this core with its own `Kind` (which must name Spawn, Io, Timeout and
// Protocol) and words its own texts; the core holds the fields, makes the
// kinds both have and gives their debug forms. Values are plain owned data,
// safe to move between threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora_common/child_process.hpp"

namespace velmora::common {

// The debug forms of the kinds both clients write alike:
// `Spawn { path: "...", source: IoError {...} }`, `Io(IoError {...})`,
// `Timeout(60s)`, and `<name>("...")` for a kind that carries a text.
[[nodiscard]] std::string worker_spawn_debug(std::string_view path, const IoError& source);
[[nodiscard]] std::string worker_io_debug(const IoError& source);
[[nodiscard]] std::string worker_timeout_debug(std::chrono::nanoseconds after);
[[nodiscard]] std::string worker_text_debug(std::string_view name, std::string_view detail);

// `Derived` is the client's error, `Kind` its kinds; `kDecoding` is the kind
// whose detail is the text of a decoder that failed, and so its cause.
template <class Derived, class Kind, Kind kDecoding>
class WorkerErrorCore {
 public:
  // The worker at `path` could not be started.
  [[nodiscard]] static Derived spawn(std::string path, IoError source) {
    Derived e(Kind::Spawn);
    e.path_ = std::move(path);
    e.io_ = std::move(source);
    return e;
  }
  // Writing the request or reading the reply failed.
  [[nodiscard]] static Derived io(IoError source) {
    Derived e(Kind::Io);
    e.io_ = std::move(source);
    return e;
  }
  // No reply within `after`.
  [[nodiscard]] static Derived timeout(std::chrono::nanoseconds after) {
    Derived e(Kind::Timeout);
    e.timeout_ = after;
    return e;
  }
  // The reply broke the protocol: `detail` says how.
  [[nodiscard]] static Derived protocol(std::string detail) { return with_detail(Kind::Protocol, std::move(detail)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The worker's path of Spawn; empty otherwise.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The I/O error of Spawn and Io.
  [[nodiscard]] const std::optional<IoError>& io_error() const { return io_; }
  // The limit of Timeout; zero otherwise.
  [[nodiscard]] std::chrono::nanoseconds timeout_after() const { return timeout_; }
  // The text of Remote, Protocol and the decoding kind; empty otherwise.
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // The cause's text: the I/O error of Spawn and Io, the decoder's text of
  // the decoding kind; absent for the others.
  [[nodiscard]] std::optional<std::string> source() const {
    if (kind_ == Kind::Spawn || kind_ == Kind::Io) return io_->text;
    if (kind_ == kDecoding) return detail_;
    return std::nullopt;
  }

  friend bool operator==(const WorkerErrorCore&, const WorkerErrorCore&) = default;

 protected:
  explicit WorkerErrorCore(Kind kind) : kind_(kind) {}

  [[nodiscard]] static Derived with_detail(Kind kind, std::string detail) {
    Derived e(kind);
    e.detail_ = std::move(detail);
    return e;
  }

  // The debug form of Spawn, Io and Timeout, and of any other kind as a
  // text kind called `name`.
  [[nodiscard]] std::string debug_as(std::string_view name) const {
    switch (kind_) {
      case Kind::Spawn: return worker_spawn_debug(path_, *io_);
      case Kind::Io: return worker_io_debug(*io_);
      case Kind::Timeout: return worker_timeout_debug(timeout_);
      default: return worker_text_debug(name, detail_);
    }
  }

 private:
  Kind kind_;
  std::string path_;
  std::optional<IoError> io_;
  std::chrono::nanoseconds timeout_{0};
  std::string detail_;
};

}  // namespace velmora::common
