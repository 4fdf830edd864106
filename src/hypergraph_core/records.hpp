#pragma once
// Kinds, schema versions and the two records of the evidence graph.
// Records are plain values; nothing here touches shared state.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hypergraph_core/error.hpp"
#include "hypergraph_core/ids.hpp"

namespace velmora::hypergraph_core {

// The kind of a node or edge: a text whose first '.' is neither its first
// nor its last character. Case, characters and later dots are kept as given.
class SchemaKind {
 public:
  // The kind, or MalformedSchemaKind carrying `text`. The only way to make one.
  [[nodiscard]] static std::expected<SchemaKind, HypergraphError> make(std::string text);

  [[nodiscard]] const std::string& str() const { return text_; }
  // `SchemaKind("a.b")`, the text in debug quoting.
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const SchemaKind&, const SchemaKind&) = default;

 private:
  explicit SchemaKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// True when `text` would be accepted by SchemaKind::make.
[[nodiscard]] bool is_valid_schema_kind(std::string_view text);

struct SchemaVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  // {"major":M,"minor":N} with both as JSON integers (the hashed form).
  [[nodiscard]] nlohmann::json to_json() const;
  // "M.N", plain decimal (the stored form).
  [[nodiscard]] std::string to_text() const;

  friend auto operator<=>(const SchemaVersion&, const SchemaVersion&) = default;
};

// Locale -> localised variant, ordered by the bytes of the locale.
using I18nMap = std::map<std::string, nlohmann::json>;

struct Node {
  NodeId id;
  WorkspaceId workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  nlohmann::json attrs;
  I18nMap i18n;
  std::string content_hash;  // 64 lower-case hex characters
  std::int64_t created_at = 0;  // whole Unix seconds
  PrincipalId created_by;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  EdgeId id;
  WorkspaceId workspace_id;
  SchemaKind kind;
  SchemaVersion schema_version;
  NodeId source;
  std::vector<NodeId> targets;  // ordered; may repeat, may be empty
  nlohmann::json attrs;
  std::string content_hash;
  std::int64_t created_at = 0;
  PrincipalId created_by;

  friend bool operator==(const Edge&, const Edge&) = default;
};

}  // namespace velmora::hypergraph_core
