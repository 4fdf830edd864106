/*
 * Appends compact JSON to one string. Names and values pass through separate, which places commas
 * from the per-container flags in first_ and from after_key_. Callers must balance begins with
 * ends and write a key before each object member, as nothing here checks that. A string the
 * library refuses leaves its message in error_ while writing goes on, and finish then returns the
 * message instead of the text.
 */
#include "velmora_common/json_out.hpp"

#include <charconv>
#include <cmath>

namespace velmora::common {

void JsonOut::separate() {
  // The comma went out with the key, so in "b":2 none is put before the 2.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonOut& JsonOut::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonOut& JsonOut::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonOut& JsonOut::key(std::string_view name) {
  str(name);
  out_ += ':';
  // Set after str, whose own separate call would clear it.
  after_key_ = true;
  return *this;
}
JsonOut& JsonOut::str(std::string_view value) {
  separate();
  try {
    out_ += nlohmann::json(std::string(value)).dump();
  } catch (const nlohmann::json::exception& e) {
    if (error_.empty()) error_ = e.what();
    out_ += "\"\"";  // keeps the text well formed; finish reports the error
  }
  return *this;
}
JsonOut& JsonOut::uint(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
JsonOut& JsonOut::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
JsonOut& JsonOut::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonOut& JsonOut::f32(float value) {
  // null() separates for itself, so this must come before separate() or a second comma would
  // appear.
  if (!std::isfinite(value)) return null();
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}
JsonOut& JsonOut::value(const nlohmann::json& v) {
  separate();
  try {
    // A value that is the whole text takes the dump's own buffer.
    if (out_.empty()) out_ = v.dump();
    else out_ += v.dump();
  } catch (const nlohmann::json::exception& e) {
    if (error_.empty()) error_ = e.what();
  }
  return *this;
}

JsonOut& JsonOut::str_array(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& s : items) str(s);
  return end_array();
}

JsonText JsonOut::finish() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return std::move(out_);
}

}  // namespace velmora::common
