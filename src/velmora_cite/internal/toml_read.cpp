/*
 * Turns a TOML tree into typed values, and mismatches into messages for a person. A TableReader
 * looks up a key in one table, checks type and range, and on a mismatch writes a message with key
 * and position into the shared ReadContext. Readers using the same context stop together, since a
 * lookup after a failure finds nothing. A nullopt therefore means either absent or failed, and the
 * caller must check the context before using what was read.
 */
#include "velmora_cite/internal/toml_read.hpp"

#include <cstdio>
#include <expected>
#include <limits>

namespace velmora::cite::internal {

namespace {

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

std::string_view type_name(TomlNode::Type t) {
  switch (t) {
    case TomlNode::Type::String: return "string";
    case TomlNode::Type::Integer: return "integer";
    case TomlNode::Type::Float: return "float";
    case TomlNode::Type::Boolean: return "boolean";
    case TomlNode::Type::Date: return "date";
    case TomlNode::Type::Time: return "time";
    case TomlNode::Type::DateTime: return "date-time";
    case TomlNode::Type::Array: return "array";
    case TomlNode::Type::Table: return "table";
  }
  return "value";
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Text without four leading digits skips the year check and is left to the RFC 3339 parser. With
// them, 1677 and 2262 are refused whole, even for the days the clock could hold.
std::expected<common::SysNanos, std::string> parse_library_datetime(std::string_view text) {
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; keep a day's
  // margin for offsets so nothing wraps around.
  if (text.size() >= 4) {
    int year = 0;
    bool digits = true;
    for (std::size_t i = 0; i < 4; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      else year = year * 10 + (text[i] - '0');
    }
    if (digits && (year < 1678 || year > 2261)) return std::unexpected("year out of the supported range 1678..2261");
  }
  return common::parse_rfc3339(text);
}

// Only references to the context and the table are kept, so both must outlive the reader.
TableReader::TableReader(ReadContext& ctx, const TomlNode& table, std::string path)
    : ctx_(ctx), table_(table), path_(std::move(path)) {}

std::string TableReader::member_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// The one gate behind all the typed reads: once the context has failed, even a key that exists
// looks absent.
const TomlNode* TableReader::get(std::string_view key) const {
  if (ctx_.failed()) return nullptr;
  return table_.find(key);
}

// With redact only the type name is given; arrays and tables show no value in either case.
std::string TableReader::found(const TomlNode& v) const {
  std::string out(type_name(v.type));
  if (ctx_.redact) return out;
  switch (v.type) {
    case TomlNode::Type::String: return out + " " + quote(v.text);
    case TomlNode::Type::Integer: return out + " " + std::to_string(v.integer);
    case TomlNode::Type::Boolean: return out + (v.boolean ? " true" : " false");
    case TomlNode::Type::Float:
    case TomlNode::Type::Date:
    case TomlNode::Type::Time:
    case TomlNode::Type::DateTime: return out + " " + v.text;
    default: return out;
  }
}

void TableReader::fail(std::string msg, std::string_view key, const TomlNode& v) {
  if (ctx_.failed()) return;
  msg += " for key `" + member_path(key) + "`";
  if (v.pos.line != 0) msg += " at line " + std::to_string(v.pos.line) + ", column " + std::to_string(v.pos.column);
  ctx_.error = std::move(msg);
}

void TableReader::fail_type(std::string_view key, const TomlNode& v, std::string_view expected) {
  fail("invalid type: " + found(v) + ", expected " + std::string(expected), key, v);
}

void TableReader::fail_value(std::string_view key, const TomlNode& v, std::string_view expected,
                             std::string_view why) {
  std::string msg = "invalid value: " + found(v) + ", expected " + std::string(expected);
  if (!why.empty()) msg += " (" + std::string(why) + ")";
  fail(std::move(msg), key, v);
}

std::optional<std::string> TableReader::str(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::String) {
    fail_type(key, *v, "a string");
    return std::nullopt;
  }
  return v->text;
}

std::optional<std::uint32_t> TableReader::u32(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::Integer) {
    fail_type(key, *v, "u32");
    return std::nullopt;
  }
  // The limit is widened to 64 bits for the comparison, so 4294967295 passes and 4294967296 is
  // refused instead of being cut to 0.
  if (v->integer < 0 || v->integer > std::numeric_limits<std::uint32_t>::max()) {
    fail_value(key, *v, "u32");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v->integer);
}

std::optional<std::uint64_t> TableReader::u64(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::Integer) {
    fail_type(key, *v, "u64");
    return std::nullopt;
  }
  // The node holds a signed 64-bit integer, so a negative is the only value that does not fit.
  if (v->integer < 0) {
    fail_value(key, *v, "u64");
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v->integer);
}

std::optional<bool> TableReader::boolean(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::Boolean) {
    fail_type(key, *v, "a boolean");
    return std::nullopt;
  }
  return v->boolean;
}

std::optional<common::SysNanos> TableReader::datetime(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::String) {
    fail_type(key, *v, kDateTimeExpected);
    return std::nullopt;
  }
  auto t = parse_library_datetime(v->text);
  if (!t) {
    fail_value(key, *v, kDateTimeExpected, t.error());
    return std::nullopt;
  }
  return *t;
}

// One element that is not a string fails the whole read, with no partial list; an empty array
// gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> TableReader::str_array(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::Array) {
    fail_type(key, *v, "an array of strings");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    const auto& item = v->items[i];
    if (item.type != TomlNode::Type::String) {
      // The index goes into the key, so the message names the element, such as `tags[1]`, with its
      // own position.
      fail_type(std::string(key) + "[" + std::to_string(i) + "]", item, "a string");
      return std::nullopt;
    }
    out.push_back(item.text);
  }
  return out;
}

std::optional<std::size_t> TableReader::choice(std::string_view key, std::span<const std::string_view> names) {
  const auto* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->type != TomlNode::Type::String) {
    fail_type(key, *v, "a string");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (v->text == names[i]) return i;
  // The allowed names come from the caller and are listed even with redact; only the value from
  // the file is held back.
  std::string msg = "unknown variant " + (ctx_.redact ? std::string("value") : "`" + v->text + "`") + ", expected ";
  msg += names.size() > 1 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += '`';
    msg += names[i];
    msg += '`';
  }
  fail(std::move(msg), key, *v);
  return std::nullopt;
}

const TomlNode* TableReader::table(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return nullptr;
  if (v->type != TomlNode::Type::Table) {
    fail_type(key, *v, "a table");
    return nullptr;
  }
  return v;
}

// Gives the array node itself; its items have all been checked, so the caller may read each one as
// a table. An empty array passes.
const TomlNode* TableReader::table_array(std::string_view key) {
  const auto* v = get(key);
  if (v == nullptr) return nullptr;
  if (v->type != TomlNode::Type::Array) {
    fail_type(key, *v, "an array of tables");
    return nullptr;
  }
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    if (v->items[i].type != TomlNode::Type::Table) {
      fail_type(std::string(key) + "[" + std::to_string(i) + "]", v->items[i], "a table");
      return nullptr;
    }
  }
  return v;
}

// Call it after the reads: a key that was present but wrong has already failed the context, so it
// is not also called missing. An absent key has no position, so the table is named instead.
void TableReader::require(bool present, std::string_view key) {
  if (present || ctx_.failed()) return;
  std::string msg = "missing field `" + std::string(key) + "`";
  if (!path_.empty()) msg += " in table `" + path_ + "`";
  ctx_.error = std::move(msg);
}

CiteError toml_parse_error(const std::filesystem::path& path, std::string message) {
  return CiteError::TomlParse{path, InnerError{std::move(message), 0}};
}

// The file is not opened here; path only labels the error.
std::expected<TomlNode, CiteError> parse_toml_document(std::string_view text, const std::filesystem::path& path,
                                                      bool redact) {
  auto root = parse_toml(text);
  if (root) return std::move(*root);
  const auto& e = root.error();
  std::string where = "line " + std::to_string(e.pos.line) + ", column " + std::to_string(e.pos.column);
  if (redact) return std::unexpected(toml_parse_error(path, "invalid TOML syntax at " + where));
  return std::unexpected(toml_parse_error(path, e.description + " at " + where));
}

}  // namespace velmora::cite::internal
