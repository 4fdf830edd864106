#pragma once
// claim_to_citations: ranking the library's entries by the similarity of
// their stored embeddings to a claim, re-embedding stale entries on the way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_cite/records.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"
#include "velmora_ml/embedder.hpp"

namespace velmora::daemon::mcp {

// Builds the call's embedder; the tool uses the BGE loader, which gives the
// fake embedder when VELMORA_FAKE_EMBEDDER is exactly "1".
using EmbedderLoader = std::function<std::expected<std::unique_ptr<ml::Embedder>, ml::MlError>()>;

// 5 when absent, then clamped to 1..=20.
[[nodiscard]] std::size_t effective_k(std::optional<std::uint64_t> k) noexcept;

// The body of a summary file's text: after the front matter when the text
// starts with "---\n" (empty when no "\n---\n" closes it), else all of it.
[[nodiscard]] std::string_view summary_body(std::string_view text) noexcept;

// The entry is fresh when its record names the text's digest and the model
// and its version is not 0; the side file is not looked at.
[[nodiscard]] bool embedding_fresh(const cite::Embeddings& record, std::string_view digest,
                                   std::string_view model) noexcept;

// The sum of the products, accumulated in 32-bit floats from the first
// component to the last, starting from -0.0. Equal lengths expected.
[[nodiscard]] float dot_f32(const std::vector<float>& a, const std::vector<float>& b) noexcept;

// The whole tool over the library at `library_root` (opened without the
// lock). Re-embedded entries get a new side file (temporary file and
// rename) and their `embeddings` record, written onto the entry as read
// again just before the write, so a change made meanwhile by another writer
// (a PDF linked by cite_add) is kept. Answers the JSON array of rows
// {citekey, explained_by, model_version, score, supporting_span}, best first,
// ties in key order, at most effective_k rows. Errors: kinds
// "embedder_load_failure", "embed_failure", "embed_empty"; AuditFailed for
// an entry that cannot be embedded and the library's errors through
// cite_error_to_mcp; -32603 "request cancelled" when `stop` fires. An entry
// whose side file cannot be read or has another length is left out.
[[nodiscard]] ToolOutcome run_claim_to_citations(const std::filesystem::path& library_root,
                                                 const ClaimToCitationsArgs& args, const EmbedderLoader& load,
                                                 std::stop_token stop = {});

}  // namespace velmora::daemon::mcp
