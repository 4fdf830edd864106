/*
 * Scores the library's entries against a claim by the dot product of their vectors and keeps the
 * best few. A call embeds the claim, reads and digests the entries' texts in parallel, re-embeds
 * the stale ones one after another in key order, then reads the side files back and scores them in
 * parallel. The keys, entries, texts and scores share one index, and each parallel task writes
 * only its own slot, so the slots need no lock. Entry vectors reach the scoring step through the
 * side files on disk, not through memory.
 */
#include "velmora_cite/citation_ranking.hpp"

#include <algorithm>
#include <limits>

#include "velmora_cite/embeddings.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_summaries.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/hit_order.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

constexpr std::size_t kDefaultK = 5;
constexpr std::size_t kMaxK = 20;

using Failed = std::unexpected<RankCitationsError>;

// Missing, unreadable and non-UTF-8 files all give the empty body.
std::string read_summary_body(const std::optional<std::filesystem::path>& dir, std::string_view key) {
  if (!dir) return {};
  auto text = common::read_file(*dir / (std::string(key) + ".md"));
  if (!text || !common::is_valid_utf8(*text)) return {};
  // Copied because summary_body returns a view into `text`, which ends with this function.
  return std::string(summary_body(*text));
}

// Brings the entry's side file and record up to date with `text`; the new
// record goes onto the entry as it is on disk now, not as first read.
std::expected<void, RankCitationsError> reembed(const std::filesystem::path& root, std::string_view listed_key,
                                                const EntrySummary& entry, const std::string& text,
                                                const std::string& digest, ml::Embedder& embedder,
                                                const std::string& model, std::stop_token stop) {
  auto vectors = embedder.embed({text}, stop);
  // Tested before the result, so a stopped call reports Cancelled and not whatever error the
  // interrupted embedder gave.
  if (stop.stop_requested()) return Failed(Cancelled{});
  if (!vectors) return Failed(CiteError::AuditFailed{"embedder", entry.key + ": " + vectors.error().message()});
  if (vectors->empty()) return Failed(CiteError::AuditFailed{"embedder", entry.key + ": embed returned 0 vectors"});
  const std::vector<float>& vec = vectors->front();
  // Files are found by the listed key, while the messages name the key recorded inside the entry.
  auto path = embedding_path(root, listed_key);
  if (!path) return Failed(std::move(path.error()));
  // The side file goes first. If a later step fails, the old record is still stale and the next
  // call embeds the entry again; a record written first would vouch for a vector that was never
  // stored.
  if (auto w = write_embedding(*path, vec); !w) return Failed(std::move(w.error()));

  Embeddings record;
  const std::uint32_t prev = entry.embeddings.version;
  // Stays at the maximum instead of wrapping: 4 becomes 5, but 4294967295 is kept, since a wrap to
  // 0 would make embedding_fresh call the entry stale.
  record.version = prev == std::numeric_limits<std::uint32_t>::max() ? prev : prev + 1;
  record.sha256 = digest;
  record.model_name = model;
  record.dim = static_cast<std::uint32_t>(vec.size());  // write_embedding refused anything longer
  if (record == entry.embeddings) return {};

  auto current = read_entry(root, listed_key);
  if (!current) return Failed(std::move(current.error()));
  current->embeddings = std::move(record);
  if (auto w = write_entry(root, *current); !w) return Failed(std::move(w.error()));
  return {};
}

}  // namespace

std::size_t effective_k(std::optional<std::uint64_t> k) noexcept {
  if (!k) return kDefaultK;
  if (*k == 0) return 1;
  // Compared in 64 bits before the narrowing cast, so a huge request gives 20 and cannot be
  // truncated into a small number.
  if (*k > kMaxK) return kMaxK;
  return static_cast<std::size_t>(*k);
}

std::string_view summary_body(std::string_view text) noexcept {
  constexpr std::string_view open = "---\n";
  constexpr std::string_view close = "\n---\n";
  if (!text.starts_with(open)) return text;
  // For "---\na: 1\n---\nBody" the closing mark is found at 8 and is 5 bytes long, so the body
  // starts at 13.
  auto at = text.find(close, open.size());
  if (at == std::string_view::npos) return {};
  return text.substr(at + close.size());
}

bool embedding_fresh(const Embeddings& record, std::string_view digest, std::string_view model) noexcept {
  return record.version != 0 && record.sha256 == digest && record.model_name == model;
}

float dot_f32(const std::vector<float>& a, const std::vector<float>& b) noexcept {
  // Adding -0.0 changes no value, not even another -0.0, whereas a start at +0.0 would turn a sum
  // of negative zeros positive.
  float acc = -0.0f;
  // Keep the order of the additions: float sums depend on it, and a change in the last bits could
  // reorder close matches. {1, 2} and {3, 4} give 3 + 8 = 11.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) acc += a[i] * b[i];
  return acc;
}

std::expected<CitationRanking, RankCitationsError> rank_citations(const std::filesystem::path& root,
                                                                  const CitationRequest& request,
                                                                  const EmbedderLoader& load, std::stop_token stop) {
  const std::size_t k = effective_k(request.k);
  auto lib = open_library(root);
  if (!lib) return Failed(std::move(lib.error()));

  auto loaded = load();
  if (!loaded) return Failed(EmbedderLoadFailed{loaded.error().message()});
  // `loaded` holds the shared pointer until the function returns, which keeps this reference
  // valid.
  ml::Embedder& embedder = **loaded;
  CitationRanking ranking{embedder.model_id(), {}};
  const std::string& model = ranking.model;

  auto claim = embedder.embed({request.claim_text}, stop);
  if (stop.stop_requested()) return Failed(Cancelled{});
  if (!claim) return Failed(ClaimEmbedFailed{claim.error().message()});
  if (claim->empty()) return Failed(ClaimEmbedEmpty{});
  const std::vector<float> claim_vec = std::move(claim->front());

  std::optional<std::filesystem::path> summaries;
  if (request.project) summaries = *request.project / "summaries";

  auto keys = list_entry_keys(*lib);
  if (!keys) return Failed(std::move(keys.error()));

  // Reading has no side effect, so every entry, its text and digest are
  // taken first, on several threads; the key-order walk below then stops
  // at the first entry that cannot be read, after the re-embeddings before
  // it, as a walk that read each entry in turn would.
  auto entries = read_entry_summaries(lib->root(), *keys);
  struct Text {
    std::string text, digest;
  };
  std::vector<Text> texts(keys->size());
  // The second argument is at least 1: 1000 keys give 15, while 40 keys would give 0 without the
  // max.
  common::CpuPool::shared().parallel_for(keys->size(), std::max<std::size_t>(1, keys->size() / 64),
                                         [&](std::size_t i) {
                                           // The slot stays empty, and the walk below returns this
                                           // entry's error before it would use the text.
                                           if (!entries[i]) return;
                                           texts[i].text = (*entries[i])->text_head;
                                           texts[i].text += common::trim_white_space(
                                               read_summary_body(summaries, (*keys)[i]));
                                           // Taken over the exact string that is embedded, head
                                           // and body together, so an edited summary makes its
                                           // entry stale just as an edited entry does.
                                           texts[i].digest = common::sha256_hex(texts[i].text);
                                         });

  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (stop.stop_requested()) return Failed(Cancelled{});
    if (!entries[i]) return Failed(std::move(entries[i].error()));
    const EntrySummary& entry = **entries[i];
    if (!embedding_fresh(entry.embeddings, texts[i].digest, model)) {
      if (auto r = reembed(lib->root(), (*keys)[i], entry, texts[i].text, texts[i].digest, embedder, model, stop); !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  // Every side file as it is now, re-embedded ones included; one that is
  // missing or refused only drops its entry.
  std::vector<std::optional<float>> scores(keys->size());
  common::CpuPool::shared().parallel_for(keys->size(), std::max<std::size_t>(1, keys->size() / 64),
                                         [&](std::size_t i) {
                                           auto path = embedding_path(lib->root(), (*keys)[i]);
                                           if (!path) return;
                                           auto vec = read_embedding(*path);
                                           // dot_f32 stops at the shorter vector, so without the
                                           // length test a vector of another size would get a
                                           // partial sum that looks like a real score.
                                           if (!vec || vec->size() != claim_vec.size()) return;
                                           scores[i] = dot_f32(*vec, claim_vec);
                                         });
  // The scoring tasks do not look at `stop`, so a stop that came during them is noticed here.
  if (stop.stop_requested()) return Failed(Cancelled{});
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (!scores[i]) continue;
    // Both dereferences hold because the walk above has returned if any entry was unreadable.
    const EntrySummary& entry = **entries[i];
    ranking.matches.push_back(CitationMatch{entry.key, entry.title, *scores[i]});
  }

  common::sort_hits_by_score(ranking.matches, [](const CitationMatch& m) { return m.score; });
  // Cut only after sorting, so the lowest scores are the ones dropped; a shorter list is returned
  // as it is.
  if (ranking.matches.size() > k) ranking.matches.resize(k);
  return ranking;
}

}  // namespace velmora::cite
