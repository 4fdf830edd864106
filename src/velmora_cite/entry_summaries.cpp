#include "velmora_cite/entry_summaries.hpp"

#include <algorithm>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::cite {

namespace {

namespace fs = std::filesystem;

// A library of a few entries is read on the calling thread alone.
constexpr std::size_t kEntriesPerThread = 64;

std::size_t bytes_of(const EntrySummary& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? v->capacity() : 0; };
  // The strings, the summary itself, and its key and place in the store.
  return sizeof(EntrySummary) + s.key.capacity() * 2 + s.title.capacity() + opt(s.doi) + opt(s.arxiv_id) +
         opt(s.isbn) + s.zotero_item_key.capacity() + s.embeddings.sha256.capacity() +
         s.embeddings.model_name.capacity() + s.text_head.capacity() + 160;
}

// Keyed by the library's root and the entry's key, NUL between them.
using KeptSummaries = common::Kept<std::string, const EntrySummary>;

KeptSummaries& kept() {
  static KeptSummaries k{"library entry summaries (velmora_cite)",
                         {.entries = 1'000'000, .bytes = std::size_t{256} << 20}, bytes_of};
  return k;
}

std::shared_ptr<const EntrySummary> summary_of(Entry& e) {
  auto s = std::make_shared<EntrySummary>();
  s->text_head = entry_text(e, "");
  s->key = std::move(e.key);
  s->title = std::move(e.metadata.title);
  s->doi = std::move(e.metadata.doi);
  s->arxiv_id = std::move(e.metadata.arxiv_id);
  s->isbn = std::move(e.metadata.isbn);
  s->zotero_item_key = std::move(e.zotero.item_key);
  s->audit_status = e.audit_status;
  s->pdf_present = e.pdf.present;
  s->embeddings = std::move(e.embeddings);
  return s;
}

SummaryResult read_one(const fs::path& root, const std::string& key) {
  // A key that names no plain entry file gets read_entry's own refusal,
  // and nothing is kept for it.
  if (key.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    auto e = read_entry(root, key);
    if (!e) return std::unexpected(std::move(e.error()));
    return summary_of(*e);
  }
  std::string kept_key = root.native();
  kept_key.push_back('\0');
  kept_key += key;
  const auto look = common::FilesLook::of({entry_path(root, key)});
  if (look.first_exists())
    if (auto summary = kept().find(kept_key, look)) return summary;
  auto entry = read_entry(root, key);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto summary = summary_of(*entry);
  kept().keep(kept_key, look, summary);
  return summary;
}

}  // namespace

std::vector<SummaryResult> read_entry_summaries(const fs::path& root, std::span<const std::string> keys) {
  std::vector<SummaryResult> out(keys.size(), std::unexpected(CiteError::EntryNotFound{}));
  const std::size_t threads = std::max<std::size_t>(1, keys.size() / kEntriesPerThread);
  common::CpuPool::shared().parallel_for(keys.size(), threads, [&](std::size_t i) { out[i] = read_one(root, keys[i]); });
  return out;
}

}  // namespace velmora::cite
