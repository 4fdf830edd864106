/*
 * Turns the bounded reader's result into an optional: a text it refuses becomes nullopt, so the
 * reason for the refusal does not reach the caller.
 */
#include "velmora_cite/internal/fetch_json.hpp"

#include "velmora_common/json_read.hpp"

namespace velmora::cite::internal {

std::optional<nlohmann::json> parse_json_strict(std::string_view text, bool top_level_duplicates_last_wins) {
  auto value = common::read_json(
      text, {.duplicates = common::JsonDuplicates::Refuse, .top_level_last_wins = top_level_duplicates_last_wins});
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace velmora::cite::internal
