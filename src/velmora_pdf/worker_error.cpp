#include "velmora_pdf/worker_error.hpp"

#include <utility>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::pdf {

WorkerError WorkerError::spawn(std::string worker_path, common::IoError source) {
  WorkerError e(Kind::Spawn);
  e.path_ = std::move(worker_path);
  e.io_ = std::move(source);
  return e;
}

WorkerError WorkerError::io(common::IoError source) {
  WorkerError e(Kind::Io);
  e.io_ = std::move(source);
  return e;
}

WorkerError WorkerError::timeout(std::chrono::nanoseconds after) {
  WorkerError e(Kind::Timeout);
  e.timeout_ = after;
  return e;
}

WorkerError WorkerError::restarted() { return WorkerError(Kind::Restarted); }

WorkerError WorkerError::remote(std::int32_t code, std::string message) {
  WorkerError e(Kind::Remote);
  e.code_ = code;
  e.detail_ = std::move(message);
  return e;
}

WorkerError WorkerError::protocol(std::string detail) {
  WorkerError e(Kind::Protocol);
  e.detail_ = std::move(detail);
  return e;
}

WorkerError WorkerError::base64(std::string detail) {
  WorkerError e(Kind::Base64);
  e.detail_ = std::move(detail);
  return e;
}

std::string WorkerError::message() const {
  switch (kind_) {
    case Kind::Spawn: return "failed to spawn worker at " + path_ + ": " + io_->text;
    case Kind::Io: return "worker i/o error: " + io_->text;
    case Kind::Timeout: return "worker request timed out after " + common::format_duration_short(timeout_);
    case Kind::Restarted: return "worker process died mid-request and was reaped; retry will respawn";
    case Kind::Remote: return "worker returned error code " + std::to_string(code_) + ": " + detail_;
    case Kind::Protocol: return "worker protocol violation: " + detail_;
    case Kind::Base64: return "base64 decode failed: " + detail_;
  }
  return {};
}

std::optional<std::string> WorkerError::source() const {
  switch (kind_) {
    case Kind::Spawn:
    case Kind::Io: return io_->text;
    case Kind::Base64: return detail_;
    default: return std::nullopt;
  }
}

std::string WorkerError::debug() const {
  switch (kind_) {
    case Kind::Spawn: return "Spawn { path: " + log::debug_quote(path_) + ", source: " + io_->debug() + " }";
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::Timeout: return "Timeout(" + common::format_duration_short(timeout_) + ")";
    case Kind::Restarted: return "Restarted";
    case Kind::Remote:
      return "Remote { code: " + std::to_string(code_) + ", message: " + log::debug_quote(detail_) + " }";
    case Kind::Protocol: return "Protocol(" + log::debug_quote(detail_) + ")";
    case Kind::Base64: return "Base64(" + log::debug_quote(detail_) + ")";
  }
  return {};
}

}  // namespace velmora::pdf
