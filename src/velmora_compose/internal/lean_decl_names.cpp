/*
 * Reads the declName rows of a Lean store and keeps them in memory for later calls.
 * store_decl_names first asks the process-wide cache, by directory and the look of the database
 * file, and on a miss has read_names walk the store. Both that walk and the later lookup of a
 * row's statements try the direct SQL reader first and fall back to Redland; StoreOnDemand opens
 * either one at first need. Each DeclNames packs its text into one buffer and guards its own map
 * of fetched statements with a mutex.
 */
#include "velmora_compose/internal/lean_decl_names.hpp"

#include <utility>

#include "velmora_common/kept_state.hpp"

namespace velmora::compose::internal {

namespace {

namespace fs = std::filesystem;

// Past this the names of a store are read at every call.
constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

// One cache serves the process, built on the first call. It is bounded by number of stores and by
// bytes, the lambda giving the weight of an entry.
common::Kept<std::string, const DeclNames>& kept_names() {
  static common::Kept<std::string, const DeclNames> kept{
      "Lean store names (velmora_compose Lean layer)", {.entries = kMaxKeptStores, .bytes = kMaxKeptBytes},
      [](const DeclNames& names) { return names.bytes(); }};
  return kept;
}

}  // namespace

// Puts the subject's text directly before the name, so the row needs only its length to find it
// again. With text_ empty, subject "ab" and name "foo" give name_at 2, name_len 3 and subject 2.
void DeclNames::add(const ontology::RdfTerm& subject, const ontology::RdfTerm& name) {
  text_ += subject.value;
  Row r;
  // Must be read between the two appends: it marks both the end of the subject and the start of
  // the name.
  r.name_at = static_cast<std::uint32_t>(text_.size());
  r.name_len = static_cast<std::uint32_t>(name.value.size());
  r.subject = static_cast<std::int64_t>(subject.value.size());
  text_ += name.value;
  rows_.push_back(r);
  kinds_.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(name.type) |
                                             (static_cast<unsigned>(subject.type) << kSubjectShift)));
}

// Here the row's subject field holds a database id and no subject text is stored. kSubjectIsId
// records that, and statements_about relies on it to tell an id from a length.
void DeclNames::add(const LeanStoreSql::SubjectId& subject, ontology::RdfTerm::Type name_type, std::string_view name) {
  rows_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), subject.id});
  text_ += name;
  kinds_.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(name_type) |
                                             (static_cast<unsigned>(subject.type) << kSubjectShift) | kSubjectIsId));
}

LeanStoreSql* StoreOnDemand::sql() {
  // A filled sql_ means that opening was tried, and its content whether that worked. A failed open
  // is therefore not repeated by this object, and callers get null each time. The pointer stays
  // owned here.
  if (!sql_) sql_.emplace(LeanStoreSql::open(dir_ / std::string(ontology::kLeanStoreDbName)));
  return *sql_ ? &**sql_ : nullptr;
}

std::expected<ontology::LeanStore*, ontology::OntologyError> StoreOnDemand::redland() {
  // The outcome is remembered as in sql(), but with the error, which later calls return again.
  if (!store_) store_.emplace(ontology::lean_store_open_read(dir_));
  if (!*store_) return std::unexpected(store_->error());
  return &**store_;
}

// Falls through to Redland both when there is no direct reader and when that reader gives no
// answer. An empty optional means that neither could read, which differs from a subject without
// statements.
std::optional<StoreOnDemand::Statements> StoreOnDemand::statements_about(const ontology::RdfTerm& subject) {
  if (auto* direct = sql())
    if (auto found = direct->statements_about(subject)) return found;
  auto opened = redland();
  if (!opened) return std::nullopt;
  auto found = ontology::lean_store_statements_about(**opened, subject);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<std::shared_ptr<const DeclNames::About>> DeclNames::statements_about(std::size_t i,
                                                                                   StoreOnDemand& store) const {
  {
    // The lock is not held during the store read below, so a slow read does not block other rows.
    // Two threads may then read the same row; emplace keeps the first result and each caller still
    // gets a valid one.
    std::lock_guard lock(mu_);
    if (auto it = statements_.find(i); it != statements_.end()) return it->second;
  }
  // The index is not checked; i must be below size().
  const Row& r = rows_[i];
  ontology::RdfTerm subject;
  subject.type = static_cast<ontology::RdfTerm::Type>((kinds_[i] >> kSubjectShift) & kTypeMask);
  if ((kinds_[i] & kSubjectIsId) == 0) {
    const auto len = static_cast<std::size_t>(r.subject);
    // The subject ends where the name starts: name_at 2 and length 2 give the characters from 0 to
    // 1.
    subject.value = text_.substr(r.name_at - len, len);
  } else {
    // Read by id: only the direct reader knows the id.
    auto* direct = store.sql();
    auto read = direct ? direct->subject({subject.type, r.subject}) : std::nullopt;
    if (!read) return std::nullopt;
    subject = std::move(*read);
  }
  auto found = store.statements_about(subject);
  if (!found) return std::nullopt;
  auto kept = std::make_shared<const About>(About{std::move(subject), std::move(*found)});
  std::lock_guard lock(mu_);
  // A full map is emptied whole instead of evicting single entries. Results handed out earlier
  // stay valid through their shared_ptr.
  if (statements_.size() >= kMaxKeptSubjects) statements_.clear();
  statements_.emplace(i, kept);
  return kept;
}

namespace {

bool matches_at_least(const DeclNames& names, std::string_view query, std::size_t n) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name_matches(names, i, query) && ++found >= n) return true;
  return false;
}

// The names in store order, up to the `enough`-th that matches `query`
// (all of them for 0): read directly, or through Redland when the direct
// read cannot be had or leaves a row to Redland.
std::expected<std::shared_ptr<DeclNames>, ontology::OntologyError> read_names(StoreOnDemand& store,
                                                                            std::string_view query,
                                                                            std::size_t enough) {
  const std::string predicate = std::string(ontology::kTessaranNamespaceIri) + "declName";
  std::shared_ptr<DeclNames> names;
  std::size_t matched = 0;
  bool whole = true;
  // Each matching name gives the query one row at least, so `enough` of
  // them answer it; the walk ends there and its part of the names is kept
  // as a part.
  auto counted = [&] {
    // Looks at the row just added, so it must run after add. With enough at 2, the first match
    // lets the walk go on and the second ends it. If that match was the store's last row, the
    // names still count as a part.
    if (enough > 0 && name_matches(*names, names->size() - 1, query) && ++matched >= enough) {
      whole = false;
      return false;
    }
    return true;
  };
  auto start = [&] {
    names = std::make_shared<DeclNames>();
    matched = 0;
    whole = true;
  };
  start();
  auto direct_visit = [&](const LeanStoreSql::SubjectId& s, ontology::RdfTerm::Type type, std::string_view name) {
    names->add(s, type, name);
    return counted();
  };
  if (auto* direct = store.sql(); direct && direct->for_each_with_predicate(predicate, direct_visit)) {
    names->set_complete(whole);
    return names;
  }
  // A direct walk that failed midway may have left rows and a match count behind; without this
  // reset Redland would add the same names again.
  start();
  auto opened = store.redland();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto walked = ontology::lean_store_for_each_with_predicate(
      **opened, predicate, [&](const ontology::RdfTerm& s, const ontology::RdfTerm& o) {
        names->add(s, o);
        return counted();
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  names->set_complete(whole);
  return names;
}

}  // namespace

std::expected<std::shared_ptr<const DeclNames>, ontology::OntologyError> store_decl_names(StoreOnDemand& store,
                                                                                        std::string_view query,
                                                                                        std::size_t enough) {
  const std::string dir = store.dir().native();
  // Taken before the names are read. Taken afterwards, it could file names read before a change
  // under the look of the changed database.
  const auto look = common::FilesLook::of_sqlite(store.dir() / std::string(ontology::kLeanStoreDbName));
  auto& kept = kept_names();
  if (auto names = kept.find(dir, look)) {
    // A part kept for another query can serve this one if it holds enough matches of its own; with
    // enough at 0 only a complete list will do.
    if (names->complete() || (enough > 0 && matches_at_least(*names, query, enough))) return names;
    enough = 0;  // a first part that does not answer: read them all this time
  }
  auto names = read_names(store, query, enough);
  if (!names) return std::unexpected(std::move(names.error()));
  std::shared_ptr<const DeclNames> read = std::move(*names);
  // The caller shares ownership of the names, so its result does not depend on how long the cache
  // holds them.
  kept.keep(dir, look, read);
  return read;
}

}  // namespace velmora::compose::internal
