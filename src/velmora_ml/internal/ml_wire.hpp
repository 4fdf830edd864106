#pragma once
// The ML worker's wire forms: request lines, reply checks and the records of
// the three results.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/ml_handle.hpp"

namespace velmora::ml::internal {

// `{"id":7,"method":"warm","params":{}}`: no blanks, keys in byte order.
// Bytes that are not UTF-8 become U+FFFD, so this cannot fail.
[[nodiscard]] std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// The `result` of the reply `line` (newline included) to request `id`, with
// the member names repeated inside it, or the failure it stands for: Io for
// bytes that are not UTF-8, Protocol for a line that is not JSON, a wrong id
// or a missing result, Remote for an error object. A member of the reply
// itself that is repeated keeps its last value.
[[nodiscard]] std::expected<common::JsonResult, MlError> take_reply_result(std::string_view line,
                                                                          std::uint64_t id);

struct EmbedResponse {
  std::vector<Embedding> embeddings;
  std::string model;
  std::uint32_t dim = 0;
};
struct NliResponse {
  std::vector<NliScore> scores;
  std::string model;
};

// Each record reads from an object with its members or an array of their
// values in order; the error names what is repeated, missing or mistyped.
// A repeated member is refused even where both values agree; other members
// are ignored, repeated or not.
[[nodiscard]] std::expected<EmbedResponse, std::string> decode_embed_response(const common::JsonResult& r);
[[nodiscard]] std::expected<NliResponse, std::string> decode_nli_response(const common::JsonResult& r);
[[nodiscard]] std::expected<WarmResponse, std::string> decode_warm_response(const common::JsonResult& r);

}  // namespace velmora::ml::internal
