#pragma once
// JSON text written member by member, for the library tools whose rows keep
// their record's member order (a JSON value would sort the members).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/records.hpp"

namespace velmora::daemon::mcp {

// Compact JSON: no white space, strings with the standard escapes and
// non-ASCII characters as they are. The caller keeps the nesting balanced.
// A string that is not UTF-8 makes finish() fail; the text is never lossy.
class RecordJsonWriter {
 public:
  RecordJsonWriter& begin_object();
  RecordJsonWriter& end_object();
  RecordJsonWriter& begin_array();
  RecordJsonWriter& end_array();
  RecordJsonWriter& key(std::string_view name);
  RecordJsonWriter& str(std::string_view s);
  RecordJsonWriter& null();
  RecordJsonWriter& boolean(bool b);
  RecordJsonWriter& uint(std::uint64_t n);

  RecordJsonWriter& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  RecordJsonWriter& opt_uint(const std::optional<std::uint32_t>& n) { return n ? uint(*n) : null(); }
  RecordJsonWriter& opt_uint(const std::optional<std::uint64_t>& n) { return n ? uint(*n) : null(); }
  RecordJsonWriter& str_array(const std::vector<std::string>& items);

  // The text, or the writer's message naming the first string that was not
  // UTF-8.
  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  void before_value();
  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// The entry as the reading tool returns it: the 13 members in record order,
// `supplements` only when there are some, date-times in RFC 3339 UTC with
// the fewest fraction digits. Fails with the writer's message when a path or
// a text is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> entry_json_text(const cite::Entry& entry);

}  // namespace velmora::daemon::mcp
