/*
 * Builds response lines by joining JSON texts, without a trailing newline. The public functions
 * turn the id into text once, then choose between the result and the error form. A value that
 * cannot be written becomes an error under the same id, so the request still gets an answer.
 */
#include "velmora_daemon/mcp/response_line.hpp"

#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {

namespace {

// An id is a string or an integer the reader accepted, so it always writes;
// null stands in for anything else.
std::string id_text(const nlohmann::json& id) { return write_json_text(id).value_or("null"); }

std::string compose_error(const std::string& id, std::string_view error_text) {
  std::string line;
  // The fixed pieces take 9 + 6 + 17 = 32 bytes, so the reserve covers the whole line.
  line.reserve(error_text.size() + id.size() + 32);
  line += R"({"error":)";
  line += error_text;
  line += R"(,"id":)";
  line += id;
  line += R"(,"jsonrpc":"2.0"})";
  return line;
}

std::string compose_result(const std::string& id, std::string_view result_text) {
  std::string line;
  line.reserve(result_text.size() + id.size() + 32);
  line += R"({"id":)";
  line += id;
  line += R"(,"jsonrpc":"2.0","result":)";
  line += result_text;
  line += '}';
  return line;
}

// An error whose own text cannot be written is replaced by a fixed ASCII one, so this does not
// fail in turn.
std::string error_object_line(const std::string& id, const McpError& e) {
  if (auto text = write_json_text(to_json(e))) return compose_error(id, *text);
  auto fallback = write_json_text(to_json(plain_error(codes::kInternalError, "serialize response: error is not UTF-8")));
  return compose_error(id, fallback.value_or("{}"));
}

}  // namespace

std::string result_line(const nlohmann::json& id, std::string_view result_text) {
  return compose_result(id_text(id), result_text);
}

std::string response_line(const nlohmann::json& id, const RequestOutcome& outcome) {
  const std::string id_json = id_text(id);
  if (!outcome) return error_object_line(id_json, outcome.error());
  auto text = write_json_text(*outcome);
  // The writer's message goes through error_object_line too, which has its own fallback.
  if (!text) return error_object_line(id_json, plain_error(codes::kInternalError, "serialize response: " + text.error()));
  return compose_result(id_json, *text);
}

std::string answer_line(const nlohmann::json& id, const ResultText& answer) {
  const std::string id_json = id_text(id);
  if (!answer) return error_object_line(id_json, answer.error());
  // The text is spliced in unparsed, so it must already be one complete JSON value.
  return compose_result(id_json, *answer);
}

std::string error_line(const nlohmann::json& id, std::int32_t code, std::string message) {
  return error_object_line(id_text(id), plain_error(code, std::move(message)));
}

}  // namespace velmora::daemon::mcp
