/*
 * Runs an external verifier and turns what it prints into JSON or a typed error. run_claim_verify
 * builds the arguments, run_verifier starts the child and collects both output streams, and the
 * captured stdout is then parsed. Failures to run are told apart from output that does not parse,
 * and only the latter carries the child's stderr.
 */
#include "velmora_daemon/engine/claim_verify.hpp"

#include "velmora_common/json_read.hpp"

#include <cerrno>
#include <utility>

#include "velmora_common/child_process.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::daemon::engine {

std::vector<std::string> claim_verify_arguments(std::string_view claim_id, const std::optional<std::string>& workspace) {
  return {"--format", "json", "claim", "verify", "one", std::string(claim_id), "--workspace", workspace.value_or(".")};
}

std::expected<VerifierRun, VerifierRunError> run_verifier(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, std::stop_token stop) {
  // A bare name would be looked up on PATH; the program is run as given.
  std::string path = program.string();
  // "verifier" becomes "./verifier", relative to the working directory; "bin/verifier" already has
  // a slash and stays as it is.
  if (path.find('/') == std::string::npos) path = "./" + path;
  auto run = common::run_captured(common::Command{std::move(path), args}, std::move(stop));
  if (!run) {
    // ECANCELED stands for a requested stop; any other code is reported as a failed start with its
    // text.
    if (run.error().code == ECANCELED) return std::unexpected(VerifierRunError{VerifierRunError::Kind::Cancelled, {}});
    return std::unexpected(VerifierRunError{VerifierRunError::Kind::Spawn, run.error().text});
  }
  return VerifierRun{std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::expected<nlohmann::json, ClaimVerifyError> run_claim_verify(const std::filesystem::path& program,
                                                                 std::string_view claim_id,
                                                                 const std::optional<std::string>& workspace,
                                                                 std::stop_token stop) {
  using Kind = ClaimVerifyError::Kind;
  auto run = run_verifier(program, claim_verify_arguments(claim_id, workspace), std::move(stop));
  if (!run) {
    if (run.error().kind == VerifierRunError::Kind::Cancelled)
      return std::unexpected(ClaimVerifyError{Kind::Cancelled, "claim verification cancelled", {}});
    return std::unexpected(ClaimVerifyError{Kind::Spawn, "spawn " + program.string() + ": " + run.error().text, {}});
  }
  // With no exit status in VerifierRun, parsing alone decides: a child that fails but prints valid
  // JSON still yields that value, and one that prints nothing ends as an Envelope error.
  auto envelope = common::read_json(run->stdout_bytes);
  if (!envelope)
    return std::unexpected(
        ClaimVerifyError{Kind::Envelope, "parse envelope: " + envelope.error(), common::utf8_lossy(run->stderr_bytes)});
  return std::move(*envelope);
}

}  // namespace velmora::daemon::engine
