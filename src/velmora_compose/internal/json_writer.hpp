#pragma once
// A compact JSON writer for records whose member order is fixed: members are
// written in call order. Strings that are not UTF-8 make `finish` fail with
// the JSON library's text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::compose::internal {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& str(std::string_view value);
  JsonWriter& uint(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // The shortest decimal that reads back as `value`; null when not finite.
  JsonWriter& f32(float value);

  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::string error_;
};

}  // namespace velmora::compose::internal
