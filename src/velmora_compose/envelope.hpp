#pragma once
// The composer's result envelope, its compact JSON form, and how the compose
// tool finds a project's workspace identifier.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora_compose/compose_error.hpp"
#include "velmora_compose/pack.hpp"

namespace velmora::compose {

inline constexpr std::string_view kEnvelopeSchemaVersion = "1";
inline constexpr std::string_view kVelmoraVersion = "0.1.2";

struct Verdict {
  enum class Kind : std::uint8_t { Clean, Flagged, Unknown };
  Kind kind = Kind::Clean;
  std::string reason;  // Unknown only
};

struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};

struct SourceRange {
  std::filesystem::path file;
  Position start;
  Position end;
};

struct RelatedInformation {
  SourceRange location;
  std::string message;
};

enum class DiagnosticSeverity : std::uint8_t { Error, Warning, Information, Hint };

struct Diagnostic {
  std::optional<SourceRange> range;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::uint32_t code = 0;  // written "E" and at least four digits
  std::string source;
  std::string message;
  std::vector<RelatedInformation> related;
};

// Written "a:b:c" or "a:b:c@d".
struct EvidenceLocator {
  std::string a, b, c;
  std::optional<std::string> d;
};

struct EnvelopeMeta {
  std::string command;
  std::string schema_version{kEnvelopeSchemaVersion};
  std::string velmora_version{kVelmoraVersion};
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> timestamp;
};

struct Envelope {
  bool ok = true;
  std::optional<Verdict> verdict;
  std::optional<EvidencePack> data;
  std::vector<Diagnostic> diagnostics;  // left out when empty
  std::optional<EvidenceLocator> evidence;
  EnvelopeMeta meta;
};

// Members in declaration order, absent members left out; a string (or a
// path) that is not UTF-8 fails the text.
void write_json(common::JsonOut& w, const Envelope& e);

// "2026-12-15T06:30:00Z" for the current UTC time.
[[nodiscard]] std::string envelope_timestamp_now();

// The `id` string of `<project_root>/.velmora/workspace.json`. Every failure
// is Unavailable: "no .velmora/workspace.json at {root}", "could not read
// {file}: {io}", "malformed {file}: {json error}", "{file} has no `id`
// field", and "malformed {file}: workspace id is not a plain name" for an id
// that is not one plain file-name component.
[[nodiscard]] std::expected<std::string, ComposeError> resolve_workspace_id(const std::filesystem::path& project_root);

}  // namespace velmora::compose
