#include "velmora_daemon/mcp/json_text.hpp"


namespace velmora::daemon::mcp {

using nlohmann::json;

std::expected<ParsedJson, std::string> parse_json_text(std::string_view text) {
  return common::read_json_as<json>(text, {.duplicates = common::JsonDuplicates::Record});
}

std::vector<DuplicateMember> duplicates_below(const std::vector<DuplicateMember>& all, std::string_view prefix) {
  std::vector<DuplicateMember> out;
  for (const auto& d : all) {
    std::string_view p = d.parent;
    if (!p.starts_with(prefix)) continue;
    std::string_view rest = p.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    out.push_back({std::string(rest), d.key});
  }
  return out;
}

std::expected<std::string, std::string> write_json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmora::daemon::mcp
