#pragma once
// The JSON-lines framing the ML and PDF worker clients share: a request
// `{"id", "method", "params"}` out, and back one line with the same `id` and
// either `result` or `error`. Pure; thread-safe.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora_common/json_lines_channel.hpp"

namespace velmora::common {

// `{"id":7,"method":"warm","params":{}}`: no blanks, keys in byte order.
// Bytes that are not UTF-8 become U+FFFD, so this cannot fail.
[[nodiscard]] std::string worker_request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// Why a reply line does not carry the result of its request.
struct ReplyFault {
  enum class Kind : std::uint8_t {
    not_json,     // `text`: the parser's message
    id_mismatch,  // `text`: "id mismatch: sent 7, got Some(8)" ("None" without an unsigned id)
    remote,       // `text`: the error object's "message" ("" unless a string), and its "code"
    no_result,    // `text`: "missing result field"
  };
  Kind kind = Kind::not_json;
  std::string text;
  // The error object's "code" when it is an integer of 32 bits, else 0.
  std::int32_t code = 0;
};

// The `result` of reply `line` to request `id`, with the member names
// repeated inside it, or the fault it stands for: an `error` that is not
// null counts before `result`. A member of the reply itself that is
// repeated keeps its last value.
[[nodiscard]] std::expected<JsonResult, ReplyFault> worker_reply_result(std::string_view line, std::uint64_t id);

}  // namespace velmora::common
