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

std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(const fs::path& store_dir,
                                                                                        ontology::LeanStore& store) {
  const std::string dir = store_dir.native();
  const std::int64_t began = common::file_clock_now_ns();
  const auto before = stamp_of(store_dir);
  if (before) {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    auto it = std::find_if(k.stores.begin(), k.stores.end(), [&](const Kept& e) { return e.dir == dir; });
    if (it != k.stores.end()) {
      if (it->stamp == *before) {
        k.stores.splice(k.stores.begin(), k.stores, it);
        return k.stores.front().names;
      }
      k.stores.erase(it);  // changed: its names are of no more use
    }
  }

  auto names = std::make_shared<DeclNames>();
  const std::string predicate = std::string(ontology::kTessaranNamespaceIri) + "declName";
  auto walked = ontology::lean_store_for_each_with_predicate(
      store, predicate, [&](const ontology::RdfTerm& s, const ontology::RdfTerm& o) { names->add(s, o); });
  if (!walked) return std::unexpected(std::move(walked.error()));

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
