#pragma once
// The reader of "embed_text" replies: it decodes the line while it arrives,
// straight into one flat array of floats, without a JSON tree for the
// vectors and without holding the line. It gives the same vectors and the
// same failures, in the same order, as take_reply_result followed by
// decode_embed_response over the whole line, with one exception: the tree's
// bound on the repeats it notes ("too many repeated member names", hundreds
// of repeats below a member name of kilobytes) refuses a line this reader,
// which notes none below the record, decodes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_ml/embedder.hpp"
#include "velmora_ml/ml_error.hpp"
#include "velmora_ml/ml_handle.hpp"

namespace velmora::ml::internal {

// Replies up to this size are also kept whole while they are read, so a line
// that is not JSON is reported, like any other, with the parser's own message
// and the whole line. A longer broken line is reported with the first this
// many bytes and the place of the fault.
inline constexpr std::size_t kKeptReplyBytes = 4 * 1024 * 1024;

// The outcome of a reply that passed the exchange's checks: the vectors with
// the `model` the worker named, or the decoding error (the text after
// "decode EmbedResponse: ").
using EmbedDecoded = std::expected<EmbedReply, std::string>;

// Reads the whole reply line from `line` (the rest of it too after a fault).
// The error is the exchange's failure (Io for bytes that are not UTF-8,
// Protocol for a line that is not JSON, a wrong id or a missing result,
// Remote for an error object). `expected_values` sizes the array up front.
[[nodiscard]] std::expected<EmbedDecoded, MlError> read_embed_reply(common::LineSource& line, std::uint64_t id,
                                                                    std::size_t expected_values = 0,
                                                                    std::size_t kept_bytes = kKeptReplyBytes);

}  // namespace velmora::ml::internal
