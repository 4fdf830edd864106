/*
 * Turns a PDF worker error into text, as a readable sentence or as a variant name with its fields.
 * Both forms switch on the kind and read only what that kind carries, so an error must be built
 * with the fields its kind needs.
 */
#include "velmora_pdf/worker_error.hpp"

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::pdf {

std::string WorkerError::message() const {
  switch (kind()) {
    // io_error() is dereferenced unchecked here and for Io, so both kinds must hold one.
    case Kind::Spawn: return "failed to spawn worker at " + path() + ": " + io_error()->text;
    case Kind::Io: return "worker i/o error: " + io_error()->text;
    case Kind::Timeout: return "worker request timed out after " + common::format_duration_short(timeout_after());
    case Kind::Restarted: return "worker process died mid-request and was reaped; retry will respawn";
    case Kind::Remote: return "worker returned error code " + std::to_string(code_) + ": " + detail();
    case Kind::Protocol: return "worker protocol violation: " + detail();
    case Kind::Base64: return "base64 decode failed: " + detail();
  }
  return {};
}

std::string WorkerError::debug() const {
  switch (kind()) {
    case Kind::Restarted: return "Restarted";
    case Kind::Remote:
      return "Remote { code: " + std::to_string(code_) + ", message: " + log::debug_quote(detail()) + " }";
    case Kind::Protocol: return debug_as("Protocol");
    case Kind::Base64: return debug_as("Base64");
    // Spawn, Io and Timeout pass no name and leave their form to the shared core.
    default: return debug_as({});
  }
}

}  // namespace velmora::pdf
