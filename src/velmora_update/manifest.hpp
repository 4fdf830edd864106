#pragma once
// The release manifest `latest.json`. Pure functions; thread-safe.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

struct TargetArtifact {
  std::string tarball;     // file name relative to the release base
  std::string sig;         // file name of the 64-byte detached signature
  std::string sha256;      // hex digest as written (case and blanks as given)
  std::uint64_t size = 0;  // read, not checked
};

struct Manifest {
  std::string version;  // as written, leading "v"s included
  std::string git_sha;  // read, not used
  std::map<std::string, TargetArtifact> targets;
};

// Strict decoding: `version`, `git_sha`, `targets` and the four artifact
// members are required and typed (`size` a non-negative integer); other
// members are ignored; a known member, or a target triple, given twice is an
// error, as is trailing text. The error text says what is wrong.
[[nodiscard]] std::expected<Manifest, std::string> decode_manifest(std::string_view json_text);

// Exact, case-sensitive lookup of `triple`.
[[nodiscard]] std::optional<TargetArtifact> find_target_artifact(const std::map<std::string, TargetArtifact>& targets,
                                                                 std::string_view triple);

}  // namespace velmora::update
