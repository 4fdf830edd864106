/*
 * Walks a JSON tree recursively and appends one fixed byte form of it to a caller's string, so
 * that the order in which members were inserted cannot change the result. Integers, doubles and
 * strings each go to their own writer, while arrays and objects recurse with the same output
 * string. The hash is taken over those bytes, so changing a single character written here changes
 * the content hashes that node_new and edge_new compute.
 */
#include "hypergraph_core/canonical_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "velmora_common/blake3.hpp"
#include "velmora_common/json_string.hpp"

namespace velmora::hypergraph_core {

namespace {

// The longest 64-bit value takes 20 characters ("-9223372036854775808"), so the buffer is large
// enough and the error code needs no check.
template <class Int>
void write_int(Int v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void write_canonical_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // -0.0 compares equal to 0.0, so only signbit can tell the two apart.
  if (d == 0.0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Scientific output has one digit before the point, so the digits without the point and the
  // exponent describe the whole number: 123.45 gives "12345" and e = 2.
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the leading '+' of "+02", which from_chars would reject.
  int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  auto n = static_cast<int>(digits.size());

  if (e >= 0 && e <= 15) {
    // With e = 2, "12345" splits after three digits into "123.45", while "1" is padded with two
    // zeros to "100.0".
    if (n > e + 1) {
      out.append(digits, 0, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(e + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    }
  } else if (e < 0 && e >= -5) {
    // For 0.00123 the digits are "123" and e is -3, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // The exponent is rewritten without padding: 1.5e-07 becomes "1.5e-7".
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    write_int(e < 0 ? -e : e, out);
  }
}

void write_canonical_json(const nlohmann::json& v, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // not a JSON value; never produced by the reader
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // A signed and an unsigned 5 both write "5" and hash alike, but the double 5.0 writes "5.0"
    // and hashes differently.
    case T::number_integer:
      write_int(v.get<std::int64_t>(), out);
      return;
    case T::number_unsigned:
      write_int(v.get<std::uint64_t>(), out);
      return;
    case T::number_float:
      write_canonical_double(v.get<double>(), out);
      return;
    case T::string:
      velmora::common::append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map<std::string, ...>, whose
      // order is char_traits<char> order: unsigned byte by byte, shorter
      // prefix first. That is exactly the canonical key order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        velmora::common::append_json_string(out, key);
        out.push_back(':');
        write_canonical_json(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

std::string content_hash(std::string_view canonical_bytes) { return velmora::common::blake3_hex(canonical_bytes); }

}  // namespace velmora::hypergraph_core
