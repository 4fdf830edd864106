#include "velmora_compose/internal/lean_decl_names.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

#include "velmora_common/file_identity.hpp"

namespace velmora::compose::internal {

namespace {

namespace fs = std::filesystem;
using common::FileIdentity;

// What a store's contents depend on: its database file and, in WAL mode,
// the log that holds writes not yet checkpointed into it.
struct StoreStamp {
  FileIdentity db;
  std::optional<FileIdentity> wal;
  friend bool operator==(const StoreStamp&, const StoreStamp&) = default;
};

// Absent when nothing may be kept: no database file, or a journal beside
// it (a transaction under way or left behind).
std::optional<StoreStamp> stamp_of(const fs::path& store_dir) {
  const fs::path db = store_dir / std::string(ontology::kLeanStoreDbName);
  auto id = common::file_identity(db);
  if (!id) return std::nullopt;
  fs::path journal = db;
  journal += "-journal";
  if (common::file_identity(journal)) return std::nullopt;
  fs::path wal = db;
  wal += "-wal";
  return StoreStamp{*id, common::file_identity(wal)};
}

bool settled(const StoreStamp& s, std::int64_t began) {
  return common::settled_before(s.db, began) && (!s.wal || common::settled_before(*s.wal, began));
}

struct Kept {
  std::string dir;
  StoreStamp stamp;
  std::shared_ptr<const DeclNames> names;
};

// Most recently used first.
struct KeptNames {
  std::mutex mu;
  std::list<Kept> stores;
};

KeptNames& kept() {
  static KeptNames k;
  return k;
}

}  // namespace

void DeclNames::add(const ontology::RdfTerm& subject, const ontology::RdfTerm& name) {
  Row r;
  r.subject_at = static_cast<std::uint32_t>(text_.size());
  r.subject_len = static_cast<std::uint32_t>(subject.value.size());
  text_ += subject.value;
  r.name_at = static_cast<std::uint32_t>(text_.size());
  r.name_len = static_cast<std::uint32_t>(name.value.size());
  text_ += name.value;
  r.subject_type = subject.type;
  r.name_type = name.type;
  rows_.push_back(r);
}

ontology::RdfTerm DeclNames::subject(const Row& r) const {
  ontology::RdfTerm t;
  t.type = r.subject_type;
  t.value = text_.substr(r.subject_at, r.subject_len);
  return t;
}

std::expected<ontology::LeanStore*, ontology::OntologyError> StoreOnDemand::get() {
  if (!store_) store_.emplace(ontology::lean_store_open_read(dir_));
  if (!*store_) return std::unexpected(store_->error());
  return &**store_;
}

std::optional<std::shared_ptr<const DeclNames::Statements>> DeclNames::statements_about(
    std::size_t i, StoreOnDemand& store) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = statements_.find(i); it != statements_.end()) return it->second;
  }
  auto opened = store.get();
  if (!opened) return std::nullopt;
  auto found = ontology::lean_store_statements_about(**opened, subject(rows_[i]));
  if (!found) return std::nullopt;
  auto kept = std::make_shared<const Statements>(std::move(*found));
  std::lock_guard lock(mu_);
  if (statements_.size() >= kMaxKeptSubjects) statements_.clear();
  statements_.emplace(i, kept);
  return kept;
}

bool name_matches(const DeclNames& names, const DeclNames::Row& row, std::string_view query) noexcept {
  return row.name_type != ontology::RdfTerm::Type::Blank && names.name(row).find(query) != std::string_view::npos;
}

namespace {

bool matches_at_least(const DeclNames& names, std::string_view query, std::size_t n) {
  std::size_t found = 0;
  for (const auto& row : names.rows())
    if (name_matches(names, row, query) && ++found >= n) return true;
  return false;
}

}  // namespace

std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(StoreOnDemand& store,
                                                                                        std::string_view query,
                                                                                        std::size_t enough) {
  const fs::path& store_dir = store.dir();
  const std::string dir = store_dir.native();
  const std::int64_t began = common::file_clock_now_ns();
  const auto before = stamp_of(store_dir);
  if (before) {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    auto it = std::find_if(k.stores.begin(), k.stores.end(), [&](const Kept& e) { return e.dir == dir; });
    if (it != k.stores.end()) {
      if (it->stamp != *before) {
        k.stores.erase(it);  // changed: its names are of no more use
      } else {
        k.stores.splice(k.stores.begin(), k.stores, it);
        const auto& kept_names = k.stores.front().names;
        if (kept_names->complete() || (enough > 0 && matches_at_least(*kept_names, query, enough)))
          return kept_names;
        enough = 0;  // a first part that does not answer: read them all this time
      }
    }
  }

  auto opened = store.get();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto names = std::make_shared<DeclNames>();
  const std::string predicate = std::string(ontology::kTessaranNamespaceIri) + "declName";
  // Each matching name gives the query one row at least, so `enough` of
  // them answer it; the walk ends there and its part of the names is used
  // for this call only.
  std::size_t matched = 0;
  bool whole = true;
  auto walked = ontology::lean_store_for_each_with_predicate(
      **opened, predicate, [&](const ontology::RdfTerm& s, const ontology::RdfTerm& o) {
        names->add(s, o);
        if (enough > 0 && name_matches(*names, names->rows().back(), query) && ++matched >= enough) {
          whole = false;
          return false;
        }
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  names->set_complete(whole);

  // Kept only when nothing moved during the read and no rewrite within the
  // file system's time stamp could hide from the next comparison.
  if (before && settled(*before, began) && stamp_of(store_dir) == before) {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    std::erase_if(k.stores, [&](const Kept& e) { return e.dir == dir; });
    k.stores.push_front(Kept{dir, *before, names});
    while (k.stores.size() > kMaxKeptStores) k.stores.pop_back();
  }
  return names;
}

}  // namespace velmora::compose::internal
