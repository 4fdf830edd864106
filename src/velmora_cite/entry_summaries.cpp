#include "velmora_cite/entry_summaries.hpp"

#include <fcntl.h>
#include <unistd.h>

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

// Keyed by the entry's key, then a NUL and the library's root (keys differ
// early, so the look-up compares little).
using KeptSummaries = common::Kept<std::string, const EntrySummary, common::FileLookAt>;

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

// A key naming no plain entry file gets read_entry's own refusal, and
// nothing is kept for it.
bool plain_key(const std::string& key) {
  return key.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

std::vector<SummaryResult> read_entry_summaries(const fs::path& root, std::span<const std::string> keys) {
  const std::size_t n = keys.size();
  const std::size_t threads = std::max<std::size_t>(1, n / kEntriesPerThread);
  auto& pool = common::CpuPool::shared();
  std::vector<SummaryResult> out(n, std::unexpected(CiteError::EntryNotFound{}));
  // Each file looked at before anything is read from it, on several
  // threads; then what is kept is taken on this one, so the kept store's
  // lock is never fought over; then the rest is read on several threads
  // and kept from this one.
  std::vector<std::optional<common::FileLookAt>> looks(n);
  std::vector<std::string> kept_keys(n);
  // Open for this call only; a folder that cannot be opened leaves every
  // file to read_entry and its error.
  const int folder = ::open((root / "entries").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    pool.parallel_for(n, threads, [&](std::size_t i) {
      if (!plain_key(keys[i])) return;
      kept_keys[i].reserve(keys[i].size() + 1 + root.native().size());
      kept_keys[i] = keys[i];
      kept_keys[i].push_back('\0');
      kept_keys[i] += root.native();
      thread_local std::string name;
      name.assign(keys[i]).append(".toml");
      looks[i] = common::FileLookAt::of(folder, name.c_str());
    });
    ::close(folder);
  }
  std::vector<char> found(n, 0);
  std::size_t missing = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!looks[i] || !looks[i]->exists()) continue;
    if (auto summary = kept().find(kept_keys[i], *looks[i])) {
      out[i] = std::move(summary);
      found[i] = 1;
      --missing;
    }
  }
  if (missing == 0) return out;
  std::vector<std::shared_ptr<const EntrySummary>> fresh(n);
  pool.parallel_for(n, std::max<std::size_t>(1, missing / kEntriesPerThread), [&](std::size_t i) {
    if (found[i]) return;
    auto entry = read_entry(root, keys[i]);
    if (!entry) {
      out[i] = std::unexpected(std::move(entry.error()));
      return;
    }
    fresh[i] = summary_of(*entry);
    out[i] = fresh[i];
  });
  for (std::size_t i = 0; i < n; ++i)
    if (fresh[i] && looks[i]) kept().keep(kept_keys[i], *looks[i], std::move(fresh[i]));
  return out;
}

}  // namespace velmora::cite
