/*
 * Writes a request as one JSON line and sorts the reply to it into a result or a fault. The checks
 * run in a fixed order: parse, matching id, error, then result, so an error is believed only once
 * the reply is known to belong to this request.
 */
#include "velmora_common/worker_reply.hpp"

#include <limits>
#include <utility>

namespace velmora::common {

namespace {

using nlohmann::json;

std::string id_debug(const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("id");
    if (it != reply.end() && it->is_number_unsigned()) return "Some(" + std::to_string(it->get<std::uint64_t>()) + ")";
  }
  return "None";
}

// Narrows the code to 32 bits, giving 0 for one that is absent, not an integer or out of range:
// 2147483648 becomes 0, not a negative number.
std::int32_t error_code(const json& error) {
  auto it = error.find("code");
  if (it == error.end()) return 0;
  // Unsigned goes first because is_number_integer() also holds for unsigned values, and a huge one
  // read as int64_t could turn negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(u) : 0;
  }
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()
               ? static_cast<std::int32_t>(i)
               : 0;
  }
  return 0;
}

}  // namespace

std::string worker_request_line(std::uint64_t id, std::string_view method, const json& params) {
  const json request{{"id", id}, {"method", method}, {"params", params}};
  // Indent -1 keeps the text on one line, which the framing needs; line breaks inside strings come
  // out escaped.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<JsonResult, ReplyFault> worker_reply_result(std::string_view line, std::uint64_t id) {
  using Kind = ReplyFault::Kind;
  auto parsed = parse_json_noting_repeats(line);
  if (!parsed) return std::unexpected(ReplyFault{Kind::not_json, std::move(parsed.error())});
  json& reply = parsed->value;
  const auto got = reply.is_object() ? reply.find("id") : reply.end();
  // A reply that is no object ends here too, so the lookups below always work on an object.
  if (got == reply.end() || !got->is_number_unsigned() || got->get<std::uint64_t>() != id)
    return std::unexpected(
        ReplyFault{Kind::id_mismatch, "id mismatch: sent " + std::to_string(id) + ", got " + id_debug(reply)});
  if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
    ReplyFault fault{Kind::remote, ""};
    if (err->is_object()) {
      fault.code = error_code(*err);
      if (auto m = err->find("message"); m != err->end() && m->is_string()) fault.text = m->get<std::string>();
    }
    return std::unexpected(std::move(fault));
  }
  auto result = reply.find("result");
  if (result == reply.end()) return std::unexpected(ReplyFault{Kind::no_result, "missing result field"});
  // Only repeats under "/result" are passed on, as the caller receives that subtree alone.
  return JsonResult{std::move(*result), MemberRepeats(duplicates_below(parsed->duplicates, "/result"))};
}

}  // namespace velmora::common
