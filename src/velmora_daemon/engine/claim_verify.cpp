#include "velmora_daemon/engine/claim_verify.hpp"

#include "velmora_common/json_read.hpp"

#include <cerrno>
#include <utility>

#include "velmora_common/process.hpp"

namespace velmora::daemon::engine {

std::vector<std::string> claim_verify_arguments(std::string_view claim_id, const std::optional<std::string>& workspace) {
  return {"--format", "json", "claim", "verify", "one", std::string(claim_id), "--workspace", workspace.value_or(".")};
}

std::expected<VerifierRun, VerifierRunError> run_verifier(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, std::stop_token stop) {
  // A bare name would be looked up on PATH; the program is run as given.
  std::string path = program.string();
  if (path.find('/') == std::string::npos) path = "./" + path;
  auto run = common::run_captured(common::Command{std::move(path), args}, std::move(stop));
  if (!run) {
    if (run.error().code == ECANCELED) return std::unexpected(VerifierRunError{VerifierRunError::Kind::Cancelled, {}});
    return std::unexpected(VerifierRunError{VerifierRunError::Kind::Spawn, run.error().text});
  }
  return VerifierRun{std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char c = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the maximal valid prefix counts as one
    }
    i += k;
  }
  return out;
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
  auto envelope = common::read_json(run->stdout_bytes);
  if (!envelope)
    return std::unexpected(
        ClaimVerifyError{Kind::Envelope, "parse envelope: " + envelope.error(), utf8_lossy(run->stderr_bytes)});
  return std::move(*envelope);
}

}  // namespace velmora::daemon::engine
