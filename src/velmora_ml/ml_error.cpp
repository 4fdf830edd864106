#include "velmora_ml/ml_error.hpp"

#include <utility>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::ml {

MlError MlError::spawn(std::string worker_dir, common::IoError source) {
  MlError e(Kind::Spawn);
  e.path_ = std::move(worker_dir);
  e.io_ = std::move(source);
  return e;
}

MlError MlError::io(common::IoError source) {
  MlError e(Kind::Io);
  e.io_ = std::move(source);
  return e;
}

MlError MlError::timeout(std::chrono::nanoseconds after) {
  MlError e(Kind::Timeout);
  e.timeout_ = after;
  return e;
}

MlError MlError::remote(std::string message) {
  MlError e(Kind::Remote);
  e.detail_ = std::move(message);
  return e;
}

MlError MlError::protocol(std::string detail) {
  MlError e(Kind::Protocol);
  e.detail_ = std::move(detail);
  return e;
}

MlError MlError::decode(std::string json_error) {
  MlError e(Kind::Decode);
  e.detail_ = std::move(json_error);
  return e;
}

std::string MlError::message() const {
  switch (kind_) {
    case Kind::Spawn: return "failed to spawn ml worker at " + log::debug_quote(path_) + ": " + io_->text;
    case Kind::Io: return "io: " + io_->text;
    case Kind::Timeout: return "worker timed out after " + common::format_duration_short(timeout_);
    case Kind::Remote: return "worker returned an error: " + detail_;
    case Kind::Protocol: return "protocol violation: " + detail_;
    case Kind::Decode: return "json: " + detail_;
  }
  return {};
}

std::optional<std::string> MlError::source() const {
  switch (kind_) {
    case Kind::Spawn:
    case Kind::Io: return io_->text;
    case Kind::Decode: return detail_;
    default: return std::nullopt;
  }
}

std::string MlError::debug() const {
  switch (kind_) {
    case Kind::Spawn: return "Spawn { path: " + log::debug_quote(path_) + ", source: " + io_->debug() + " }";
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::Timeout: return "Timeout(" + common::format_duration_short(timeout_) + ")";
    case Kind::Remote: return "Remote(" + log::debug_quote(detail_) + ")";
    case Kind::Protocol: return "Protocol(" + log::debug_quote(detail_) + ")";
    case Kind::Decode: return "Decode(" + log::debug_quote(detail_) + ")";
  }
  return {};
}

}  // namespace velmora::ml
