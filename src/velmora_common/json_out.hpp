#pragma once
// The one writer of tool answers: compact JSON for records whose member
// order is fixed by their declaration (a JSON map would sort it), whose
// scores are 32-bit floats in their shortest form, and for JSON values as
// they stand. Strings that are not UTF-8 make the result an error carrying
// the JSON library's text.
//
// Each answer type has one `write_json(JsonOut&, const T&)` beside its
// declaration, in its own namespace (found by argument-dependent lookup);
// lists and JSON values are written by the overloads here. `json_text`
// turns any of them into the text, the one form every tool's answer takes
// on its way to the MCP result.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::common {

// Compact JSON text, or the writer's message when a string is not UTF-8.
using JsonText = std::expected<std::string, std::string>;

class JsonOut {
 public:
  explicit JsonOut(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view name);
  JsonOut& str(std::string_view value);
  JsonOut& uint(std::uint64_t value);
  JsonOut& boolean(bool value);
  JsonOut& null();
  // Shortest decimal that reads back as `value`; null when not finite.
  JsonOut& f32(float value);
  // Any JSON value, compact, members in the value's own order (a
  // nlohmann::json keeps them in byte order of their names).
  JsonOut& value(const nlohmann::json& v);

  // null for an absent value.
  JsonOut& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  template <class N>
  JsonOut& opt_uint(const std::optional<N>& n) {
    return n ? uint(*n) : null();
  }
  JsonOut& str_array(const std::vector<std::string>& items);

  // The text, or the first writer error met.
  [[nodiscard]] JsonText finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  std::string error_;
};

// A JSON value as it stands. Only nlohmann::json itself: a type without an
// overload of its own must not reach here by conversion.
template <std::same_as<nlohmann::json> J>
void write_json(JsonOut& out, const J& value) {
  out.value(value);
}

// A list as an array of its items, each written by its own overload.
template <class T>
void write_json(JsonOut& out, const std::vector<T>& items) {
  out.begin_array();
  for (const auto& item : items) write_json(out, item);
  out.end_array();
}

// `value` written by its write_json overload: the text every tool answer
// becomes. Thread-safe.
template <class T>
[[nodiscard]] JsonText json_text(const T& value) {
  JsonOut out;
  write_json(out, value);
  return std::move(out).finish();
}

}  // namespace velmora::common
