/*
 * Appends JSON text to one string as calls come in. first_ holds a flag for each open container
 * and after_key_ marks a pending member value; from these separate() decides on commas. Begin and
 * end calls must pair up, since each end pops a flag. A string failure is held until finish.
 */
#include "velmora_compose/internal/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace velmora::compose::internal {

// For an array of 1 and 2, the first value finds the flag true and clears it, and the second finds
// it false and adds the comma: [1,2].
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view name) {
  str(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::str(std::string_view value) {
  separate();
  try {
    out_ += nlohmann::json(std::string(value)).dump();
  } catch (const nlohmann::json::exception& e) {
    if (error_.empty()) error_ = e.what();
    // An empty string stands in so that later calls still find a well-formed text; finish returns
    // the first error instead of it.
    out_ += "\"\"";
  }
  return *this;
}
JsonWriter& JsonWriter::uint(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::f32(float value) {
  // Must come before separate(), because null() calls it itself and a second call would add a
  // second comma.
  if (!std::isfinite(value)) return null();
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

std::expected<std::string, std::string> JsonWriter::finish() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return std::move(out_);
}

}  // namespace velmora::compose::internal
