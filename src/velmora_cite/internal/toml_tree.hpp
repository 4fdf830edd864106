#pragma once
// A parsed TOML document as a plain tree with source positions, so only one
// translation unit needs the TOML parser's headers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::cite::internal {

struct TomlPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct TomlNode {
  enum class Type : std::uint8_t { String, Integer, Float, Boolean, Date, Time, DateTime, Array, Table };
  // User-provided so clang does not check pair<string, TomlNode> while
  // TomlNode is still incomplete.
  TomlNode() noexcept {}
  Type type = Type::Table;
  TomlPos pos;
  std::string text;  // String: the value; Float and date/time kinds: their literal, for messages
  std::int64_t integer = 0;
  bool boolean = false;
  std::vector<TomlNode> items;                            // Array
  std::vector<std::pair<std::string, TomlNode>> members;  // Table

  // The member named `key`, or nullptr.
  [[nodiscard]] const TomlNode* find(std::string_view key) const noexcept;
};

struct TomlSyntaxError {
  std::string description;
  TomlPos pos;
};

// Parses a TOML 1.0 document into its root table. Duplicate keys, bad
// syntax, invalid UTF-8 and nesting deeper than common::kMaxNestingDepth
// ("nesting deeper than 128 levels", the root table being level one) are
// syntax errors; no deeper node is ever made.
[[nodiscard]] std::expected<TomlNode, TomlSyntaxError> parse_toml(std::string_view text);

}  // namespace velmora::cite::internal
