#pragma once
// Semantic versions (SemVer 2.0.0) with a total order: precedence first, then
// build metadata as the last tie-break, so 0.1.2+build.1 sorts above 0.1.2.
// Pure functions; thread-safe.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata identifiers
};

// Three numeric parts without leading zeros (each fitting 64 bits), then an
// optional "-pre" and "+build". Nothing else, no blanks, no "v". The error
// text says what is wrong.
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// major.minor.patch, then "-" and the pre-release, then "+" and the build
// metadata, each only when present.
[[nodiscard]] std::string format_version(const Version& v);

// Major, minor, patch numerically; a release above its pre-releases;
// pre-release identifiers left to right (numeric by value, numeric below
// alphanumeric, alphanumeric in ASCII order, shorter list of equal prefix
// first); then build metadata: none below any, all-digit identifiers below
// others and compared by value (then fewer leading zeros first), others in
// ASCII order, shorter list of equal prefix first.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// `text` without every leading lower-case "v".
[[nodiscard]] std::string_view strip_v_prefix(std::string_view text);

// True only when both texts (leading "v"s removed) parse and `candidate`
// orders strictly above `current`.
[[nodiscard]] bool is_newer_version(std::string_view current, std::string_view candidate);

}  // namespace velmora::update
