#pragma once
// A small compact JSON writer for rows whose member order is fixed by their
// record (a JSON map would sort it) and whose scores are 32-bit floats in
// their shortest form. Strings that are not UTF-8 make the result an error
// carrying the JSON library's text, as any other writer of tool results.
// Used by the code-index rows, the library tools' rows and entries, the
// engine's retrieval answers and the composer's packs and envelope.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::common {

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
  // Any JSON value, compact, members in the value's own order.
  JsonOut& value(const nlohmann::json& v);

  // null for an absent value.
  JsonOut& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  template <class N>
  JsonOut& opt_uint(const std::optional<N>& n) {
    return n ? uint(*n) : null();
  }
  JsonOut& str_array(const std::vector<std::string>& items);

  // The text, or the first writer error met.
  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  std::string error_;
};

}  // namespace velmora::common
