#pragma once
// Typed reading of TOML tables. A ReadContext keeps the first failure; after
// it every read gives nothing, so a record reader can read all its keys and
// then check its required ones, and the first problem is the one reported.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"
#include "velmora_cite/internal/toml_tree.hpp"
#include "velmora_common/time.hpp"

namespace velmora::cite::internal {

struct ReadContext {
  // Leave values out of messages (the secrets file).
  bool redact = false;
  std::optional<std::string> error;
  [[nodiscard]] bool failed() const noexcept { return error.has_value(); }
};

class TableReader {
 public:
  // `path` is the dotted name of the table ("" for the document root).
  TableReader(ReadContext& ctx, const TomlNode& table, std::string path);

  // Absent key (or an earlier failure): nullopt. A value of the wrong type or
  // range records the failure and gives nullopt.
  std::optional<std::string> str(std::string_view key);
  std::optional<std::uint32_t> u32(std::string_view key);
  std::optional<std::uint64_t> u64(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  // A quoted RFC 3339 date-time with any offset, as an instant in UTC.
  std::optional<common::SysNanos> datetime(std::string_view key);
  std::optional<std::vector<std::string>> str_array(std::string_view key);
  // The index of the string among `names`, compared byte for byte.
  std::optional<std::size_t> choice(std::string_view key, std::span<const std::string_view> names);
  // The value, which must be a table.
  const TomlNode* table(std::string_view key);
  // The value, which must be an array whose elements are all tables.
  const TomlNode* table_array(std::string_view key);

  // Records "missing field `key`" unless present or already failed.
  void require(bool present, std::string_view key);

  // Dotted name of a member, for nested readers.
  [[nodiscard]] std::string member_path(std::string_view key) const;

 private:
  const TomlNode* get(std::string_view key) const;
  void fail_type(std::string_view key, const TomlNode& v, std::string_view expected);
  void fail_value(std::string_view key, const TomlNode& v, std::string_view expected, std::string_view why = {});
  void fail(std::string msg, std::string_view key, const TomlNode& v);
  [[nodiscard]] std::string found(const TomlNode& v) const;

  ReadContext& ctx_;
  const TomlNode& table_;
  std::string path_;
};

// The library's date-time reading: any RFC 3339 offset, converted to UTC;
// instants the nanosecond clock cannot hold are refused, not wrapped.
[[nodiscard]] std::expected<common::SysNanos, std::string> parse_library_datetime(std::string_view text);

// Parses a file's text; a syntax error becomes CiteError::TomlParse for
// `path`. With `redact` the message gives only the position.
[[nodiscard]] std::expected<TomlNode, CiteError> parse_toml_document(std::string_view text,
                                                                     const std::filesystem::path& path, bool redact);
[[nodiscard]] CiteError toml_parse_error(const std::filesystem::path& path, std::string message);

}  // namespace velmora::cite::internal
