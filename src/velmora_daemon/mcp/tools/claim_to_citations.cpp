/*
 * Scores each library entry by the dot product of its stored vector and the claim's vector,
 * refreshing stale vectors on the way. The claim is embedded first; then one pass over the keys
 * builds each entry's text, hashes it, lets embedding_fresh decide whether reembed must run, and
 * reads the vector back from the side file. The entry's record, not the side file, marks a vector
 * as current. Refreshes are saved entry by entry, so a call that stops midway keeps those already
 * written.
 */
#include "velmora_daemon/mcp/tools/claim_to_citations.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_daemon/engine/hit_order.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp {

namespace {

using cite::CiteError;

constexpr std::size_t kDefaultK = 5;
constexpr std::size_t kMaxK = 20;

McpError cancelled() { return plain_error(codes::kInternalError, "request cancelled"); }

// Missing, unreadable and non-UTF-8 files all give the empty body.
std::string read_summary_body(const std::optional<std::filesystem::path>& dir, std::string_view key) {
  if (!dir) return {};
  // The suffix is appended, not substituted, so a dot inside a key survives: "a.b" reads "a.b.md".
  auto text = common::read_file(*dir / (std::string(key) + ".md"));
  if (!text || !common::is_valid_utf8(*text)) return {};
  // summary_body returns a view into the local text, so it is copied before that text goes away.
  return std::string(summary_body(*text));
}

// One scored entry. The title is sent as supporting_span, so the span is not a passage found in
// the source.
struct Row {
  std::string citekey;
  std::string title;
  float score = 0;
};

// Brings the entry's side file and record up to date with `text`; the new
// record goes onto the entry as it is on disk now, not as first read.
std::expected<void, McpError> reembed(const std::filesystem::path& root, std::string_view listed_key,
                                      const cite::Entry& entry, const std::string& text, const std::string& digest,
                                      ml::Embedder& embedder, const std::string& model, std::stop_token stop) {
  auto vectors = embedder.embed({text}, stop);
  // Tested before the result, so a stop during embedding is reported as a cancellation even if the
  // embedder also failed.
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (!vectors)
    return std::unexpected(
        cite_error_to_mcp(CiteError::AuditFailed{"embedder", entry.key + ": " + vectors.error().message()}));
  if (vectors->empty())
    return std::unexpected(cite_error_to_mcp(CiteError::AuditFailed{"embedder", entry.key + ": embed returned 0 vectors"}));
  const std::vector<float>& vec = vectors->front();
  auto path = cite::embedding_path(root, listed_key);
  if (!path) return std::unexpected(cite_error_to_mcp(path.error()));
  // The side file goes first: if this write fails, the old record stays and the entry is still
  // stale on the next call. Writing the record first could mark an outdated vector as fresh.
  if (auto w = cite::write_embedding(*path, vec); !w) return std::unexpected(cite_error_to_mcp(w.error()));

  cite::Embeddings record;
  const std::uint32_t prev = entry.embeddings.version;
  // Stays at the maximum instead of wrapping to 0, which embedding_fresh never accepts: 0 becomes
  // 1, 4294967295 stays.
  record.version = prev == std::numeric_limits<std::uint32_t>::max() ? prev : prev + 1;
  record.sha256 = digest;
  record.model_name = model;
  record.dim = static_cast<std::uint32_t>(vec.size());  // write_embedding refused anything longer
  if (record == entry.embeddings) return {};

  auto current = cite::read_entry(root, listed_key);
  if (!current) return std::unexpected(cite_error_to_mcp(current.error()));
  current->embeddings = std::move(record);
  if (auto w = cite::write_entry(root, *current); !w) return std::unexpected(cite_error_to_mcp(w.error()));
  return {};
}

nlohmann::json row_json(const Row& row, const std::string& model) {
  // JSON has no NaN or infinity, so such a score becomes an explicit null.
  nlohmann::json score = std::isfinite(row.score) ? nlohmann::json(static_cast<double>(row.score)) : nlohmann::json();
  return {{"citekey", row.citekey},
          {"explained_by", nlohmann::json::array({"embedding_similarity"})},
          {"model_version", model},
          {"score", std::move(score)},
          {"supporting_span", row.title}};
}

}  // namespace

std::size_t effective_k(std::optional<std::uint64_t> k) noexcept {
  if (!k) return kDefaultK;
  if (*k == 0) return 1;
  // Compared at 64 bits before narrowing, so a huge request gives 20 and cannot wrap to a small
  // number.
  if (*k > kMaxK) return kMaxK;
  return static_cast<std::size_t>(*k);
}

std::string_view summary_body(std::string_view text) noexcept {
  constexpr std::string_view open = "---\n";
  constexpr std::string_view close = "\n---\n";
  if (!text.starts_with(open)) return text;
  // Starts at offset 4, so the opening line's newline cannot begin the closing marker. In "---\na:
  // 1\n---\nBody" the marker is found at 8 and the body starts at 13.
  auto at = text.find(close, open.size());
  if (at == std::string_view::npos) return {};
  return text.substr(at + close.size());
}

bool embedding_fresh(const cite::Embeddings& record, std::string_view digest, std::string_view model) noexcept {
  return record.version != 0 && record.sha256 == digest && record.model_name == model;
}

float dot_f32(const std::vector<float>& a, const std::vector<float>& b) noexcept {
  // Negative zero leaves every first product unchanged, even -0.0, which a start of +0.0 would
  // turn into +0.0.
  float acc = -0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) acc += a[i] * b[i];
  return acc;
}

ToolOutcome run_claim_to_citations(const std::filesystem::path& library_root, const ClaimToCitationsArgs& args,
                                   const EmbedderLoader& load, std::stop_token stop) {
  const std::size_t k = effective_k(args.k);
  auto lib = cite::open_library(library_root);
  if (!lib) return std::unexpected(cite_error_to_mcp(lib.error()));
  const std::filesystem::path& root = lib->root();

  auto loaded = load();
  if (!loaded)
    return std::unexpected(
        kind_error(codes::kInternalError, "bge load: " + loaded.error().message(), "embedder_load_failure"));
  // Borrowed from `loaded`, which must outlive every embed call below.
  ml::Embedder& embedder = **loaded;
  const std::string model = embedder.model_id();

  auto claim = embedder.embed({args.claim_text}, stop);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (!claim)
    return std::unexpected(kind_error(codes::kInternalError, "embed claim: " + claim.error().message(), "embed_failure"));
  if (claim->empty())
    return std::unexpected(
        kind_error(codes::kInternalError, "embedder returned 0 vectors for claim", "embed_empty"));
  const std::vector<float> claim_vec = std::move(claim->front());

  std::optional<std::filesystem::path> summaries;
  if (args.project) summaries = std::filesystem::path(*args.project) / "summaries";

  auto keys = cite::list_entry_keys(*lib);
  if (!keys) return std::unexpected(cite_error_to_mcp(keys.error()));

  std::vector<Row> rows;
  for (const auto& key : *keys) {
    // Checked for each key because fresh entries never reach the embedder's own stop check.
    if (stop.stop_requested()) return std::unexpected(cancelled());
    auto entry = cite::read_entry(root, key);
    if (!entry) return std::unexpected(cite_error_to_mcp(entry.error()));
    // The digest covers the exact string that gets embedded, so any change to that string makes
    // the record stale.
    const std::string text = cite::entry_text(*entry, read_summary_body(summaries, key));
    const std::string digest = common::sha256_hex(text);
    if (!embedding_fresh(entry->embeddings, digest, model)) {
      if (auto r = reembed(root, key, *entry, text, digest, embedder, model, stop); !r)
        return std::unexpected(std::move(r.error()));
    }
    // A side file that is missing or refused only drops the entry.
    auto path = cite::embedding_path(root, key);
    if (!path) continue;
    auto vec = cite::read_embedding(*path);
    // dot_f32 would stop at the shorter vector and return a plausible but meaningless score.
    if (!vec || vec->size() != claim_vec.size()) continue;
    rows.push_back(Row{entry->key, entry->metadata.title, dot_f32(*vec, claim_vec)});
  }

  engine::sort_hits_by_score(rows, [](const Row& r) { return r.score; });
  // Cut only after sorting, as rows arrive in key order: with k 5, eight rows lose the three
  // lowest, while three rows all stay.
  if (rows.size() > k) rows.resize(k);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row_json(row, model));
  return json_tool_result(out);
}

}  // namespace velmora::daemon::mcp
