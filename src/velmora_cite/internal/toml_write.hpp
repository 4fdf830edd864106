#pragma once
// The TOML writer for files whose form is fixed: key lines "key = value" in
// the caller's order, headers after one blank line, LF endings. Strings are
// basic strings with every quote, backslash and control character escaped,
// so no value can end its line or start a key of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/toml_string.hpp"

namespace velmora::cite::internal {

using common::toml_basic_string;

class TomlWriter {
 public:
  void table(std::string_view dotted_name);        // "\n[name]\n"
  void array_table(std::string_view dotted_name);  // "\n[[name]]\n"

  // Strings that are not valid UTF-8 fail the whole document, naming the key.
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  // Values above the largest TOML integer fail the document.
  void unsigned64(std::string_view key, std::uint64_t value);
  void boolean(std::string_view key, bool value);
  // Two or more elements go one a line (four spaces of indent, a comma after
  // each, the bracket on its own line); none or one stay inline.
  void string_array(std::string_view key, const std::vector<std::string>& values);
  // Records a failure of the caller's own (the first one wins).
  void fail(std::string message);

  // The document, or the first failure's message.
  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  void line(std::string_view key, std::string_view value);
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace velmora::cite::internal
