#pragma once
// The records of one evidence pack: the three layers' hit types, each
// layer's status and report, the timings, and their JSON form (members in
// the order declared here; absent optional members are left out; a string
// that is not UTF-8 fails the text, as common::json_text says).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmora_common/json_out.hpp"

namespace velmora::compose {

// One hit of the semantic section.
struct SemanticHit {
  std::string node_id;
  std::string kind;  // "unknown" when the retriever has none
  std::string text;
  float score = 0;  // null in JSON when not finite
  std::optional<std::string> source_cite_key;
  friend bool operator==(const SemanticHit&, const SemanticHit&) = default;
};

// One hit of the code section.
struct CodeHit {
  std::string crate_name;
  std::string canonical_path;
  std::string kind;
  std::string file;
  std::uint32_t line = 0;
  std::string signature;
  std::optional<std::string> doc;
  friend bool operator==(const CodeHit&, const CodeHit&) = default;
};

// One hit of the Lean section.
struct LeanHit {
  std::string project_key;
  std::string decl_name;
  std::string decl_kind;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::string> statement;
  bool has_sorry = false;
  friend bool operator==(const LeanHit&, const LeanHit&) = default;
};

// {"kind":"ok"}, {"kind":"unavailable","reason":..}, {"kind":"errored","reason":..}
struct LayerStatus {
  enum class Kind : std::uint8_t { Ok, Unavailable, Errored };
  Kind kind = Kind::Ok;
  std::string reason;  // empty for Ok
  friend bool operator==(const LayerStatus&, const LayerStatus&) = default;
};

template <class Hit>
struct LayerReport {
  std::vector<Hit> hits;  // empty unless the status is Ok
  LayerStatus status;
  friend bool operator==(const LayerReport&, const LayerReport&) = default;
};

struct ElapsedPerLayer {
  std::uint64_t semantic = 0;
  std::uint64_t code = 0;
  std::uint64_t lean = 0;
  friend bool operator==(const ElapsedPerLayer&, const ElapsedPerLayer&) = default;
};

struct PackMeta {
  ElapsedPerLayer elapsed_ms_per_layer;
  std::optional<std::uint64_t> total_elapsed_ms;  // absent in deterministic mode
  friend bool operator==(const PackMeta&, const PackMeta&) = default;
};

struct EvidencePack {
  std::string query;
  LayerReport<SemanticHit> semantic;
  LayerReport<CodeHit> code;
  LayerReport<LeanHit> lean;
  PackMeta meta;
  friend bool operator==(const EvidencePack&, const EvidencePack&) = default;
};

void write_json(common::JsonOut& w, const SemanticHit& h);
void write_json(common::JsonOut& w, const CodeHit& h);
void write_json(common::JsonOut& w, const LeanHit& h);
void write_json(common::JsonOut& w, const LayerStatus& s);
void write_json(common::JsonOut& w, const EvidencePack& p);

}  // namespace velmora::compose
