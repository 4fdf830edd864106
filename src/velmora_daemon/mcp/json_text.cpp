/*
 * Turns text into JSON values and back, handing faults to the caller as strings; what the writer
 * throws is caught and becomes one too.
 */
#include "velmora_daemon/mcp/json_text.hpp"


namespace velmora::daemon::mcp {

using nlohmann::json;

std::expected<ParsedJson, std::string> parse_json_text(std::string_view text) {
  return common::read_json_as<json>(text, {.duplicates = common::JsonDuplicates::Record});
}

std::expected<std::string, std::string> write_json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmora::daemon::mcp
