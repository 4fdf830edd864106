#include "velmora_cite/entry_summaries.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "velmora_cite/entry.hpp"
#include "velmora_cite/entry_text.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_common/file_identity.hpp"

namespace velmora::cite {

namespace {

namespace fs = std::filesystem;
using common::FileIdentity;

// Libraries whose summaries are kept; the daemon reads one, tests several.
constexpr std::size_t kMaxKeptLibraries = 4;
// A library of a few entries is read on the calling thread alone.
constexpr std::size_t kEntriesPerThread = 64;

struct KeptSummary {
  FileIdentity id;
  std::shared_ptr<const EntrySummary> summary;
};

struct KeptLibrary {
  std::string root;
  std::shared_mutex mu;  // guards `entries`
  std::unordered_map<std::string, KeptSummary> entries;
};

// The kept libraries, most recently used first.
struct Kept {
  std::mutex mu;
  std::list<std::shared_ptr<KeptLibrary>> libraries;
};

Kept& kept() {
  static Kept k;
  return k;
}

std::shared_ptr<KeptLibrary> kept_library(const fs::path& root) {
  auto& k = kept();
  std::lock_guard lock(k.mu);
  const std::string name = root.native();
  auto it = std::find_if(k.libraries.begin(), k.libraries.end(), [&](const auto& l) { return l->root == name; });
  if (it != k.libraries.end()) {
    k.libraries.splice(k.libraries.begin(), k.libraries, it);
  } else {
    auto lib = std::make_shared<KeptLibrary>();
    lib->root = name;
    k.libraries.push_front(std::move(lib));
    while (k.libraries.size() > kMaxKeptLibraries) k.libraries.pop_back();
  }
  return k.libraries.front();
}

std::shared_ptr<const EntrySummary> summary_of(Entry& e) {
  auto s = std::make_shared<EntrySummary>();
  s->text_head = entry_text(e, "");
  s->key = std::move(e.key);
  s->title = std::move(e.metadata.title);
  s->doi = std::move(e.metadata.doi);
  s->audit_status = e.audit_status;
  s->pdf_present = e.pdf.present;
  s->embeddings = std::move(e.embeddings);
  return s;
}

// One key's read. `keep` is set to what may be kept for it.
SummaryResult read_one(const fs::path& root, const std::string& key, KeptLibrary& lib, std::int64_t began,
                       std::optional<KeptSummary>& keep) {
  // read_entry's own refusals and errors, without a cache look-up, for a
  // key that names no plain entry file.
  if (key.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    auto e = read_entry(root, key);
    if (!e) return std::unexpected(std::move(e.error()));
    return summary_of(*e);
  }
  const fs::path path = entry_path(root, key);
  const auto before = common::file_identity(path);
  if (!before) return std::unexpected(CiteError::EntryNotFound{key});
  {
    std::shared_lock lock(lib.mu);
    if (auto it = lib.entries.find(key); it != lib.entries.end() && it->second.id == *before)
      return it->second.summary;
  }
  auto entry = read_entry(root, key);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto summary = summary_of(*entry);
  if (common::settled_before(*before, began) && common::file_identity(path) == before)
    keep = KeptSummary{*before, summary};
  return summary;
}

}  // namespace

std::vector<SummaryResult> read_entry_summaries(const fs::path& root, std::span<const std::string> keys,
                                                bool whole_listing) {
  auto lib = kept_library(root);
  const std::int64_t began = common::file_clock_now_ns();
  std::vector<SummaryResult> out(keys.size(), std::unexpected(CiteError::EntryNotFound{}));
  std::vector<std::optional<KeptSummary>> keep(keys.size());
  const std::size_t threads = std::max<std::size_t>(1, keys.size() / kEntriesPerThread);
  common::CpuPool::shared().parallel_for(keys.size(), threads, [&](std::size_t i) {
    out[i] = read_one(root, keys[i], *lib, began, keep[i]);
  });

  std::unique_lock lock(lib->mu);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keep[i]) {
      lib->entries.insert_or_assign(keys[i], std::move(*keep[i]));
    } else if (!out[i]) {
      lib->entries.erase(keys[i]);
    }
  }
  // Entries removed from the library leave with the next whole listing.
  if (whole_listing && lib->entries.size() > keys.size()) {
    std::erase_if(lib->entries,
                  [&](const auto& kv) { return !std::binary_search(keys.begin(), keys.end(), kv.first); });
  }
  return out;
}

}  // namespace velmora::cite
