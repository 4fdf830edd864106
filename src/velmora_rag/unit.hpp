#pragma once
// Units of the unified retrieval index: the corpus a unit belongs to, the
// draft a unit is built from, its 64-bit identity and its registry row.
// Everything here is a plain value or a pure function: thread-safe.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rag {

// Declaration order is the order the manifest and the counts walk.
enum class Corpus : std::uint8_t { Library, Lean, Code, Workspace };

inline constexpr std::array<Corpus, 4> kCorpora = {Corpus::Library, Corpus::Lean, Corpus::Code, Corpus::Workspace};

// "library", "lean", "code", "workspace": what the registry, the full-text
// documents, the unit id and the manifest carry.
[[nodiscard]] std::string_view corpus_name(Corpus corpus);

// Exact, case-sensitive match of the four names; otherwise the text
// "unknown corpus {name}" with the name as given.
[[nodiscard]] std::expected<Corpus, std::string> parse_corpus(std::string_view name);

// A unit before it is indexed.
struct UnitDraft {
  std::string kind;                    // a node kind, or "entry" / "pdf_chunk" for library units
  std::string native_id;               // node id text or citation key
  std::string text;                    // full text to embed and index
  std::string content_sha;             // BLAKE3 of `text`, 64 lower-case hex characters
  std::optional<std::string> project;  // workspace id text; absent for library units
  std::uint32_t ord = 0;               // position among the units of the same thing
  Corpus corpus = Corpus::Workspace;

  friend bool operator==(const UnitDraft&, const UnitDraft&) = default;
};

// The draft with `content_sha` computed from `text`.
[[nodiscard]] UnitDraft new_unit_draft(Corpus corpus, std::optional<std::string> project, std::string kind,
                                       std::string native_id, std::uint32_t ord, std::string text);

// The first 8 bytes (little-endian) of BLAKE3 over
//   corpus-name "|" kind "|" native_id "|" ord-u32-le "|" 00 00 00 00
// Text and project do not enter it: a unit keeps its id when its text changes.
[[nodiscard]] std::uint64_t unit_id(const UnitDraft& draft);
[[nodiscard]] std::uint64_t unit_id(Corpus corpus, std::string_view kind, std::string_view native_id,
                                    std::uint32_t ord);

inline constexpr std::size_t kExcerptScalars = 280;

// The first 280 Unicode scalar values of `text` (the whole text when shorter);
// never cuts inside a UTF-8 sequence.
[[nodiscard]] std::string unit_excerpt(std::string_view text);

// One row of the registry table `units`.
struct Unit {
  std::uint64_t id = 0;
  Corpus corpus = Corpus::Workspace;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string content_sha;
  std::string model;            // model id of the embedder that made the vector
  std::uint32_t model_dim = 0;  // the index dimension, 384
  std::uint32_t model_ver = 1;
  std::string excerpt;

  friend bool operator==(const Unit&, const Unit&) = default;
};

// The stored form of a unit id: the same 64 bits read as signed.
[[nodiscard]] constexpr std::int64_t stored_unit_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }
[[nodiscard]] constexpr std::uint64_t loaded_unit_id(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

}  // namespace velmora::rag
