#pragma once
// The answer of the unified-index query tools (velmora_rag_query and
// velmora_code_search), written here because no component owns that form.
#include <expected>
#include <string>
#include <vector>

#include "velmora_rag/query.hpp"

namespace velmora::daemon::mcp {

// "[" rows "]", each {corpus, project, kind, native_id, ord, score, excerpt}
// in that order, compact; a non-finite score as null. The JSON writer's
// text when a string is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> rag_hits_to_json(const std::vector<rag::RagHit>& hits);

}  // namespace velmora::daemon::mcp
