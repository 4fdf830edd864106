#pragma once
// The source-location rule of a code node's attributes, written once for
// every reading of them (a JSON tree, or attrs_reader.cpp's simdjson element
// of the same text): `span`, or `source_span` only when there is no `span`
// member; the file from its `file` member when that is a string, the line
// from the first element of its `begin` member when that is a non-empty
// array whose first element is a non-negative integer; "" and 0 otherwise.
//
// A reading is a small value type offering, for the value it stands for:
//   is_object()              whether it is an object
//   member(key)              the object's last member of that name, if any
//   text()                   its string, if it is one
//   first_element()          its first element, if it is a non-empty array
//   non_negative_integer()   its number, if it is an integer >= 0
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::rust_indexer::internal {

// The location's file views the attributes it was read from.
struct LocationView {
  std::string_view file;
  std::uint64_t line = 0;
};

template <class Value>
[[nodiscard]] LocationView locate_code(const Value& attrs) {
  LocationView loc;
  if (!attrs.is_object()) return loc;
  auto span = attrs.member("span");
  if (!span) span = attrs.member("source_span");
  if (!span || !span->is_object()) return loc;
  if (auto file = span->member("file"))
    if (auto text = file->text()) loc.file = *text;
  if (auto begin = span->member("begin"))
    if (auto first = begin->first_element()) loc.line = first->non_negative_integer().value_or(0);
  return loc;
}

// A JSON tree as the rule reads it (the store's reading keeps a repeated
// member's last value, so the one member of a name is its last).
class TreeValue {
 public:
  explicit TreeValue(const nlohmann::json& v) : v_(&v) {}
  [[nodiscard]] bool is_object() const { return v_->is_object(); }
  [[nodiscard]] std::optional<TreeValue> member(std::string_view key) const {
    auto it = v_->find(key);
    if (it == v_->end()) return std::nullopt;
    return TreeValue(*it);
  }
  [[nodiscard]] std::optional<std::string_view> text() const {
    if (!v_->is_string()) return std::nullopt;
    return std::string_view(v_->get_ref<const std::string&>());
  }
  [[nodiscard]] std::optional<TreeValue> first_element() const {
    if (!v_->is_array() || v_->empty()) return std::nullopt;
    return TreeValue((*v_)[0]);
  }
  [[nodiscard]] std::optional<std::uint64_t> non_negative_integer() const {
    if (v_->is_number_unsigned()) return v_->get<std::uint64_t>();
    if (v_->is_number_integer() && v_->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v_->get<std::int64_t>());
    return std::nullopt;
  }

 private:
  const nlohmann::json* v_;
};

}  // namespace velmora::rust_indexer::internal
