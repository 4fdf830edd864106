#pragma once
// The JSON-RPC response line of one request, composed from the JSON text of
// its id and of its result or error, so an answer written once (tools/list)
// is not rebuilt as a JSON value per request. Members in byte order of their
// names, as every line the daemon writes.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp {

// {"id":ID,"jsonrpc":"2.0","result":RESULT} with `result_text` as given.
[[nodiscard]] std::string result_line(const nlohmann::json& id, std::string_view result_text);

// The result or the error object; an answer holding a string that is not
// UTF-8 becomes -32603 "serialize response: ..." instead of a broken line.
[[nodiscard]] std::string response_line(const nlohmann::json& id, const RequestOutcome& outcome);

// The result as JSON text written as it is, or the error.
[[nodiscard]] std::string answer_line(const nlohmann::json& id, const ResultText& answer);

// {"error":{"code":C,"message":M},"id":ID,"jsonrpc":"2.0"}, no data.
[[nodiscard]] std::string error_line(const nlohmann::json& id, std::int32_t code, std::string message);

}  // namespace velmora::daemon::mcp
