#pragma once
// Claim verification: runs the command-line verifier as a child and reads
// back the one JSON value (the VerifyReport envelope) it prints. The daemon
// verifies nothing itself and touches neither the engine nor any store.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::daemon::engine {

// The child's arguments after the program: "--format" "json" "claim" "verify"
// "one" <claim_id> "--workspace" <workspace or ".">. Both values go through
// unchanged: the child gets an argument vector, never a shell line.
[[nodiscard]] std::vector<std::string> claim_verify_arguments(std::string_view claim_id,
                                                              const std::optional<std::string>& workspace);

// What one child run left behind.
struct VerifierRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Why a run produced no output to read.
struct VerifierRunError {
  enum class Kind { Spawn, Cancelled };
  Kind kind = Kind::Spawn;
  std::string text;  // the OS reason (Spawn only)
};

// Starts `program` (run as given, no PATH lookup) with `args`, stdin at end
// of file, stdout and stderr read to their ends at once, then reaps it; the
// exit status is not looked at. The child leads a process group of its own:
// once `stop` is requested the whole group gets SIGKILL, is reaped, and the
// run answers Cancelled. With a stop token that can never stop, the run
// waits as long as the child lives. Thread-safe.
[[nodiscard]] std::expected<VerifierRun, VerifierRunError> run_verifier(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        std::stop_token stop);

// `bytes` as UTF-8 with each ill-formed sequence (its maximal prefix that
// could start a valid one, or else one byte) replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Why a verification gave no report; `message` is its whole text.
struct ClaimVerifyError {
  enum class Kind {
    Spawn,      // "spawn <program>: <reason>" (or the program's path not found)
    Envelope,   // "parse envelope: <reason>"
    Cancelled,  // "claim verification cancelled"
  };
  Kind kind = Kind::Spawn;
  std::string message;
  std::string stderr_text;  // Envelope only: the child's stderr, lossy UTF-8
  friend bool operator==(const ClaimVerifyError&, const ClaimVerifyError&) = default;
};

// The whole call: runs `program` with claim_verify_arguments and parses its
// stdout as exactly one JSON value (white space around it allowed).
[[nodiscard]] std::expected<nlohmann::json, ClaimVerifyError> run_claim_verify(
    const std::filesystem::path& program, std::string_view claim_id, const std::optional<std::string>& workspace,
    std::stop_token stop);

}  // namespace velmora::daemon::engine
