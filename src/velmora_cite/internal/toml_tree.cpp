// The only file that includes the TOML parser.
#include "velmora_cite/internal/toml_tree.hpp"

// Must stand before the include, which reads it: it leaves out toml++'s serialisers, and nothing
// here prints TOML.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <cstdio>

namespace velmora::cite::internal {

namespace {

TomlPos pos_of(const toml::node& n) {
  const auto& b = n.source().begin;
  return TomlPos{static_cast<std::uint32_t>(b.line), static_cast<std::uint32_t>(b.column)};
}

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

std::string date_text(const toml::date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                static_cast<unsigned>(d.day));
  return buf;
}

// Fractions of a second are not shown, nor is an offset in the date-time case below.
std::string time_text(const toml::time& t) {
  return two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
}

// Copies the parser's node and everything under it into plain values, so the result does not
// depend on the parser's tree. The as_ calls return null for another type, so each must stay under
// its matching case.
TomlNode convert(const toml::node& n) {
  TomlNode out;
  out.pos = pos_of(n);
  switch (n.type()) {
    case toml::node_type::table:
      out.type = TomlNode::Type::Table;
      // toml++ keeps a table sorted by key, so members come in key order, not file order.
      for (auto&& [k, v] : *n.as_table()) out.members.emplace_back(std::string(k.str()), convert(v));
      break;
    case toml::node_type::array:
      out.type = TomlNode::Type::Array;
      for (auto&& v : *n.as_array()) out.items.push_back(convert(v));
      break;
    case toml::node_type::string:
      out.type = TomlNode::Type::String;
      out.text = n.as_string()->get();
      break;
    case toml::node_type::integer:
      out.type = TomlNode::Type::Integer;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point: {
      out.type = TomlNode::Type::Float;
      char buf[40];
      // 17 significant digits identify any finite double, so the text can differ from the file:
      // 0.1 becomes 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", n.as_floating_point()->get());
      out.text = buf;
      break;
    }
    case toml::node_type::boolean:
      out.type = TomlNode::Type::Boolean;
      out.boolean = n.as_boolean()->get();
      break;
    case toml::node_type::date:
      out.type = TomlNode::Type::Date;
      out.text = date_text(n.as_date()->get());
      break;
    case toml::node_type::time:
      out.type = TomlNode::Type::Time;
      out.text = time_text(n.as_time()->get());
      break;
    case toml::node_type::date_time: {
      out.type = TomlNode::Type::DateTime;
      const auto& dt = n.as_date_time()->get();
      out.text = date_text(dt.date) + "T" + time_text(dt.time);
      break;
    }
    default:
      out.type = TomlNode::Type::Table;
      break;
  }
  return out;
}

}  // namespace

// A linear search by exact bytes. The pointer goes into members, so it lasts only while that
// vector is alive and unchanged.
const TomlNode* TomlNode::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// toml++ reports bad syntax by throwing; the catch turns that into a value with the place where
// the error starts. Other exceptions, such as running out of memory, pass through.
std::expected<TomlNode, TomlSyntaxError> parse_toml(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    TomlNode out = convert(root);
    out.pos = TomlPos{1, 1};
    return out;
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(TomlSyntaxError{
        std::string(e.description()),
        TomlPos{static_cast<std::uint32_t>(b.line), static_cast<std::uint32_t>(b.column)}});
  }
}

}  // namespace velmora::cite::internal
