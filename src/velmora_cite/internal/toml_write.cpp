/*
 * Builds a TOML document by appending to one string. A value that cannot be written is left out
 * and the first failure is kept; later calls still run, and finish gives that failure instead of
 * the text, so callers need check only once.
 */
#include "velmora_cite/internal/toml_write.hpp"

#include <cstdio>
#include <limits>

#include "velmora_cite/internal/text.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite::internal {

void TomlWriter::table(std::string_view dotted_name) {
  out_ += "\n[";
  out_ += dotted_name;
  out_ += "]\n";
}

void TomlWriter::array_table(std::string_view dotted_name) {
  out_ += "\n[[";
  out_ += dotted_name;
  out_ += "]]\n";
}

// Key and value go out as given, so a key must already be valid TOML and a value already
// formatted.
void TomlWriter::line(std::string_view key, std::string_view value) {
  out_ += key;
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void TomlWriter::string(std::string_view key, std::string_view value) {
  if (!common::is_valid_utf8(value)) {
    fail("string for key `" + std::string(key) + "` contains invalid UTF-8 characters");
    return;
  }
  line(key, toml_basic_string(value));
}

void TomlWriter::integer(std::string_view key, std::int64_t value) { line(key, std::to_string(value)); }

void TomlWriter::unsigned64(std::string_view key, std::uint64_t value) {
  // The largest value written is 9223372036854775807, about half the range of u64.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail("out-of-range value for u64 type (key `" + std::string(key) + "`)");
    return;
  }
  line(key, std::to_string(value));
}

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::string_array(std::string_view key, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!common::is_valid_utf8(v)) {
      fail("string in array `" + std::string(key) + "` contains invalid UTF-8 characters");
      return;
    }
  }
  std::string value = "[";
  // TOML allows a comma after the last element, so each line of a long list has the same form.
  if (values.size() >= 2) {
    value += '\n';
    for (const auto& v : values) value += "    " + toml_basic_string(v) + ",\n";
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) value += ", ";
      value += toml_basic_string(values[i]);
    }
  }
  value += ']';
  line(key, value);
}

// Moves the text or the message out, so the writer is spent afterwards; hence the && on the call.
std::expected<std::string, std::string> TomlWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace velmora::cite::internal
