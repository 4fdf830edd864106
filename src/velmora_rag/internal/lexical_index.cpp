#include "velmora_rag/internal/lexical_index.hpp"

#include <xapian.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "velmora_common/log.hpp"
#include "velmora_rag/internal/index_db.hpp"
#include "velmora_rag/internal/words.hpp"

namespace velmora::rag::internal {

namespace {

constexpr const char* kLayoutKey = "velmora.layout";
constexpr const char* kLayout = "units-1";
constexpr Xapian::valueno kIdSlot = 0;
constexpr Xapian::valueno kTextSlot = 1;
constexpr Xapian::valueno kFieldsSlot = 2;
// Xapian's own limit on a term's length in bytes.
constexpr std::size_t kXapianTermLimit = 245;
// Reopen-and-retry rounds for a search whose revision a commit overwrote.
constexpr int kModifiedRetries = 64;
// What one read takes at one revision: little enough that it ends before
// two commits of another daemon discard that revision. Whole documents, or
// the values of documents (ids and digests), which cost far less.
constexpr std::size_t kDocumentsPage = 512;
constexpr std::size_t kValuesPage = 4096;

// An exact value as a term: the letter, then the value; one too long for a
// term is named by its digest under a letter no plain value term has.
std::string exact_term(char letter, std::string_view value) {
  if (1 + value.size() <= kXapianTermLimit) {
    std::string t(1, letter);
    t += value;
    return t;
  }
  std::string t = "X";
  t += letter;
  t += common::blake3_hex(value);
  return t;
}

std::string id_term(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t = "Q";
  for (int shift = 60; shift >= 0; shift -= 4) t += kHex[(id >> shift) & 0xf];
  return t;
}

std::string id_value(std::uint64_t id) {
  const std::uint64_t key = id ^ (std::uint64_t{1} << 63);
  std::string v(8, '\0');
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>((key >> (56 - 8 * i)) & 0xff);
  return v;
}

std::optional<std::uint64_t> id_of_value(const std::string& v) {
  if (v.size() != 8) return std::nullopt;
  std::uint64_t key = 0;
  for (unsigned char c : v) key = key << 8 | c;
  return key ^ (std::uint64_t{1} << 63);
}

// BM25 as FTS5's bm25() computes it: k1 1.2, b 0.75, IDF
// ln((N - n + 0.5) / (n + 0.5)) raised to 1e-6 when not positive, the term's
// part counted once per time the query repeats it.
class Fts5Bm25 final : public Xapian::Weight {
 public:
  Fts5Bm25() {
    need_stat(COLLECTION_SIZE);
    need_stat(TERMFREQ);
    need_stat(AVERAGE_LENGTH);
    need_stat(WQF);
    need_stat(WDF);
    need_stat(DOC_LENGTH);
    need_stat(DOC_LENGTH_MIN);
    need_stat(WDF_MAX);
  }
  std::string name() const override { return "velmora.Fts5Bm25"; }
  Weight* clone() const override { return new Fts5Bm25; }

  void init(double factor) override {
    const double n_row = static_cast<double>(get_collection_size());
    const double n_hit = static_cast<double>(get_termfreq());
    double idf = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
    if (!(idf > 0.0)) idf = 1e-6;
    scale_ = factor * idf * static_cast<double>(get_wqf());
    const double avgdl = get_average_length();
    inv_avgdl_ = avgdl > 0 ? 1.0 / avgdl : 0.0;
    const double wdf = static_cast<double>(get_wdf_upper_bound());
    max_ = wdf > 0 ? part(wdf, static_cast<double>(get_doclength_lower_bound())) : 0.0;
  }

  double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount) const override {
    return part(static_cast<double>(wdf), static_cast<double>(doclen));
  }
  double get_maxpart() const override { return max_; }
  double get_sumextra(Xapian::termcount, Xapian::termcount) const override { return 0; }
  double get_maxextra() const override { return 0; }

 private:
  static constexpr double kK1 = 1.2;
  static constexpr double kB = 0.75;
  // Rises with the count and falls with the length, so the part at the
  // largest count and the shortest length bounds every document's.
  double part(double freq, double len) const {
    return scale_ * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * len * inv_avgdl_)));
  }
  double scale_ = 0, inv_avgdl_ = 0, max_ = 0;
};

// A damaged database is reported as DamageReport says (index_db.hpp).
RagError error_of(const std::filesystem::path& dir, const Xapian::Error& e,
                  DamageReport damage = DamageReport::remembered) {
  std::string text = e.get_description();
  const bool damaged = e.get_type() == std::string_view("DatabaseCorruptError");
  if (damaged && damage == DamageReport::remembered) return damaged_file_error({dir.string()}, std::move(text));
  if (!text.starts_with(dir.string())) text = dir.string() + ": " + text;
  return RagError(damaged ? RagErrc::damaged : RagErrc::failed, std::move(text));
}

// Xapian words a lock another writer holds so; a lock file it cannot open
// or create (a read-only file system, missing permissions, no descriptors
// left, a removed folder) gets a text of its own.
bool held_by_another_writer(const Xapian::DatabaseLockError& e) { return e.get_msg().ends_with(": already locked"); }

// The database in `dir` opened for writing as `how` says, waiting for
// another process's writer lock as `wait` says. Xapian's own
// DB_RETRY_LOCK would wait without bound, for a writer stopped with Ctrl-Z
// too. A lock that cannot be taken for any other reason is returned at
// once (waiting would not mend a read-only folder, and a start would never
// get past it); the library's other errors are thrown as it throws them.
std::expected<Xapian::WritableDatabase, RagError> open_writable(const std::filesystem::path& dir, int how,
                                                                const WriterWait& wait) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kWriterWait;
  for (;;) {
    try {
      return Xapian::WritableDatabase(dir.string(), how);
    } catch (const Xapian::DatabaseLockError& e) {
      if (!held_by_another_writer(e)) return std::unexpected(error_of(dir, e));
    }
    if (wait.stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kWriterWaitStopped));
    if (Clock::now() >= deadline) {
      if (!wait.keep_waiting) return std::unexpected(writer_busy_error(dir));
      VLOG_WARN(kRagLogTarget, "the full-text index is busy: another process holds its writer lock; waiting for it",
                log::path("index", dir), log::num("waited_ms", static_cast<std::int64_t>(kWriterWait.count())));
      deadline = Clock::now() + kWriterWait;
    }
    std::this_thread::sleep_for(kWriterStep);
  }
}

Xapian::Document document_of(std::uint64_t id, const UnitDraft& draft) {
  Xapian::Document doc;
  for (const auto& term : lexical_terms(draft.text)) doc.add_term(term);
  doc.add_boolean_term(id_term(id));
  doc.add_boolean_term(exact_term('C', corpus_name(draft.corpus)));
  doc.add_boolean_term(exact_term('P', draft.project.value_or("")));
  doc.add_boolean_term(exact_term('K', draft.kind));
  doc.add_value(kIdSlot, id_value(id));
  const auto digest = common::blake3(draft.text);
  doc.add_value(kTextSlot, std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  doc.add_value(kFieldsSlot, lexical_fields(draft.corpus, draft.project, draft.kind));
  return doc;
}

}  // namespace

RagError writer_busy_error(const std::filesystem::path& dir) {
  return RagError(RagErrc::busy, "the full-text index is busy: another process is writing " + dir.string() +
                                     " (its writer lock stayed taken for " +
                                     std::to_string(kWriterWait.count() / 1000) + " s)");
}

std::string lexical_fields(Corpus corpus, const std::optional<std::string>& project, std::string_view kind) {
  std::string f(corpus_name(corpus));
  f += '\0';
  f += project.value_or("");
  f += '\0';
  f += kind;
  return f;
}

// A reader lent out; back to the pool when it goes.
class LexicalIndex::Lease {
 public:
  Lease(LexicalIndex* owner, DbPtr db) : owner_(owner), db_(std::move(db)) {}
  Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), db_(std::move(o.db_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (owner_ != nullptr) owner_->returned(std::move(db_));
  }
  Xapian::Database& db() { return *db_; }

 private:
  LexicalIndex* owner_;
  DbPtr db_;
};

std::expected<std::unique_ptr<LexicalIndex>, RagError> LexicalIndex::open(const std::filesystem::path& dir,
                                                                          Probe* probe) {
  std::unique_ptr<LexicalIndex> index(new LexicalIndex(dir, probe));
  // Under the writer lock: the layout named in an empty database (creating
  // it when there is none). Another daemon starting at the same moment does
  // the same; the lock makes one of them first.
  auto name_layout = [&](int how) -> std::expected<void, RagError> {
    auto w = open_writable(dir, how, {});
    if (!w) return std::unexpected(std::move(w.error()));
    if (w->get_metadata(kLayoutKey).empty() && w->get_doccount() == 0) {
      w->set_metadata(kLayoutKey, kLayout);
      w->commit();
    }
    w->close();
    return {};
  };
  try {
    for (int round = 0;; ++round) {
      try {
        DbPtr db(new Xapian::Database(dir.string()));
        const std::string layout = db->get_metadata(kLayoutKey);
        if (layout == kLayout) {
          index->idle_.push_back(std::move(db));
          return index;
        }
        if (!layout.empty() || db->get_doccount() != 0) return std::unexpected(RagError(kLexicalSchemaMismatch));
        db.reset();
        RAG_TRY(name_layout(Xapian::DB_OPEN));
      } catch (const Xapian::DatabaseError& e) {
        // None there yet, or one that another daemon is creating this
        // moment (its first blocks not written yet, "EOF reading block 0"):
        // made or waited for under the writer lock, then read again.
        const std::string_view type = e.get_type();
        if ((type != "DatabaseNotFoundError" && type != "DatabaseError") || round >= 8) throw;
        RAG_TRY(name_layout(Xapian::DB_CREATE_OR_OPEN));
      }
    }
  } catch (const Xapian::Error& e) {
    // The open's error names the folder and what to do already.
    return std::unexpected(error_of(dir, e, DamageReport::plain));
  }
}

LexicalIndex::LexicalIndex(std::filesystem::path path, Probe* probe) : path_(std::move(path)), probe_(probe) {}
LexicalIndex::~LexicalIndex() = default;
void LexicalIndex::DbDelete::operator()(Xapian::Database* db) const { delete db; }

std::expected<LexicalIndex::Lease, RagError> LexicalIndex::reader() {
  DbPtr db;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));
    ++lent_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A reopen can itself meet a revision that a commit discards meanwhile;
  // then it, or a fresh open, is tried again.
  for (int round = 0;; ++round) {
    try {
      if (db)
        db->reopen();
      else
        db = DbPtr(new Xapian::Database(path_.string()));
      return Lease(this, std::move(db));
    } catch (const Xapian::DatabaseModifiedError& e) {
      db.reset();
      if (round == kModifiedRetries) {
        returned(nullptr);
        return std::unexpected(error_of(path_, e));
      }
    } catch (const Xapian::Error& e) {
      returned(nullptr);
      return std::unexpected(error_of(path_, e));
    }
  }
}

void LexicalIndex::returned(DbPtr db) {
  {
    std::lock_guard lock(mu_);
    --lent_;
    if (db && !closed_ && idle_.size() < 16) idle_.push_back(std::move(db));
  }
  returned_.notify_all();
}

template <class Body>
auto LexicalIndex::with_reader(Body body) -> decltype(body(std::declval<Xapian::Database&>())) {
  auto lease = reader();
  if (!lease) return std::unexpected(std::move(lease.error()));
  for (int round = 0;; ++round) {
    try {
      return body(lease->db());
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (round == kModifiedRetries) return std::unexpected(error_of(path_, e));
      try {
        lease->db().reopen();
      } catch (const Xapian::Error& again) {
        return std::unexpected(error_of(path_, again));
      }
    } catch (const Xapian::Error& e) {
      return std::unexpected(error_of(path_, e));
    }
  }
}

struct LexicalIndex::Writer::Db {
  Xapian::WritableDatabase w;
};

LexicalIndex::Writer::Writer(LexicalIndex& index, std::unique_ptr<Db> db) : index_(&index), db_(std::move(db)) {}
LexicalIndex::Writer::Writer(Writer&&) noexcept = default;

LexicalIndex::Writer::~Writer() {
  if (!db_) return;
  try {
    db_->w.close();
  } catch (const Xapian::Error&) {
    // Closing gives the lock back whatever else fails.
  }
}

std::expected<void, RagError> LexicalIndex::Writer::apply(std::span<const Change> changes) {
  {
    std::lock_guard lock(index_->mu_);
    if (index_->closed_) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));
  }
  if (changes.empty()) return {};
  Xapian::WritableDatabase& w = db_->w;
  try {
    try {
      // Without a transaction of its own the library would commit by itself
      // every so many documents, publishing part of the batch.
      w.begin_transaction();
      for (const Change& c : changes) {
        if (c.draft == nullptr)
          w.delete_document(id_term(c.id));
        else
          w.replace_document(id_term(c.id), document_of(c.id, *c.draft));
      }
      if (index_->probe_ != nullptr) {
        if (auto ok = index_->probe_->before_commit(changes); !ok) {
          w.cancel_transaction();
          return std::unexpected(std::move(ok.error()));
        }
      }
      w.commit_transaction();
    } catch (const Xapian::Error&) {
      try {
        w.cancel_transaction();
      } catch (const Xapian::Error&) {
      }
      throw;
    }
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_of(index_->path_, e));
  }
  return {};
}

std::expected<LexicalIndex::Writer, RagError> LexicalIndex::writer(const WriterWait& wait) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));
  }
  try {
    auto w = open_writable(path_, Xapian::DB_OPEN, wait);
    if (!w) return std::unexpected(std::move(w.error()));
    return Writer(*this, std::make_unique<Writer::Db>(Writer::Db{std::move(*w)}));
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_of(path_, e));
  }
}

std::expected<void, RagError> LexicalIndex::write(std::span<const Change> changes, const WriterWait& wait) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));
  }
  if (changes.empty()) return {};
  auto w = writer(wait);
  if (!w) return std::unexpected(std::move(w.error()));
  return w->apply(changes);
}

std::expected<LexicalIndex::Search, RagError> LexicalIndex::search(std::span<const std::string> terms,
                                                                   const Filter& filter, std::size_t k) {
  if (terms.empty() || k == 0) return Search{};
  if (probe_ != nullptr) probe_->before_search();
  // Each distinct term once, weighted by how often the query holds it.
  std::vector<std::pair<std::string_view, Xapian::termcount>> counted;
  {
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& t : terms) {
      auto [it, fresh] = at.try_emplace(t, counted.size());
      if (fresh)
        counted.emplace_back(t, 1);
      else
        ++counted[it->second].second;
    }
  }
  std::vector<Xapian::Query> leaves;
  leaves.reserve(counted.size());
  for (const auto& [t, n] : counted) leaves.emplace_back(std::string(t), n);
  Xapian::Query query(Xapian::Query::OP_OR, leaves.begin(), leaves.end());
  auto narrow = [&](char letter, const std::optional<std::string>& v) {
    if (v) query = Xapian::Query(Xapian::Query::OP_FILTER, query, Xapian::Query(exact_term(letter, *v)));
  };
  narrow('C', filter.corpus);
  narrow('P', filter.project);
  narrow('K', filter.kind);
  const auto limit = static_cast<Xapian::doccount>(std::min<std::size_t>(k, 1u << 30));

  return with_reader([&](Xapian::Database& db) -> std::expected<Search, RagError> {
    Search out;
    out.database = db.get_uuid();
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    enquire.set_weighting_scheme(Fts5Bm25());
    const Xapian::MSet found = enquire.get_mset(0, limit);
    out.found.reserve(found.size());
    for (auto it = found.begin(); it != found.end(); ++it)
      if (auto id = id_of_value(it.get_document().get_value(kIdSlot))) out.found.push_back({*it, *id, it.get_weight()});
    return out;
  });
}

std::expected<std::vector<std::optional<StoredDocument>>, RagError> LexicalIndex::stored(
    std::span<const std::uint64_t> ids) {
  // Each id is read on its own, so a page of them at a revision is as good
  // as all at one; a short read ends before other daemons' commits take its
  // revision away (see documents_of_project).
  std::vector<std::optional<StoredDocument>> out(ids.size());
  for (std::size_t first = 0; first < ids.size(); first += kDocumentsPage) {
    const auto page = ids.subspan(first, std::min(kDocumentsPage, ids.size() - first));
    auto done = with_reader([&](Xapian::Database& db) -> std::expected<void, RagError> {
      for (std::size_t i = 0; i < page.size(); ++i) {
        auto& slot = out[first + i];
        slot.reset();
        auto post = db.postlist_begin(id_term(page[i]));
        if (post == db.postlist_end(id_term(page[i]))) continue;
        const Xapian::Document doc = db.get_document(*post);
        const std::string text = doc.get_value(kTextSlot);
        StoredDocument d;
        if (text.size() == d.text.size()) std::copy(text.begin(), text.end(), d.text.begin());
        d.fields = doc.get_value(kFieldsSlot);
        slot = std::move(d);
      }
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, RagError> LexicalIndex::ids(std::optional<Corpus> corpus) {
  // In pages of document ids, as documents_of_project reads.
  const std::string term = corpus ? exact_term('C', corpus_name(*corpus)) : std::string();
  std::vector<std::uint64_t> out;
  Xapian::docid from = 1;
  while (from != 0) {
    auto next = with_reader([&](Xapian::Database& db) -> std::expected<Xapian::docid, RagError> {
      std::vector<std::uint64_t> page;
      auto values = db.valuestream_begin(kIdSlot);
      const auto end = db.valuestream_end(kIdSlot);
      Xapian::docid resume = 0;
      if (!corpus) {
        values.skip_to(from);
        for (std::size_t seen = 0; values != end; ++values, ++seen) {
          if (seen == kValuesPage) {
            resume = values.get_docid();
            break;
          }
          if (auto id = id_of_value(*values)) page.push_back(*id);
        }
      } else {
        auto post = db.postlist_begin(term);
        const auto posts_end = db.postlist_end(term);
        post.skip_to(from);
        for (std::size_t seen = 0; post != posts_end && values != end; ++post, ++seen) {
          if (seen == kValuesPage) {
            resume = *post;
            break;
          }
          values.skip_to(*post);
          if (values == end) break;
          if (values.get_docid() != *post) continue;
          if (auto id = id_of_value(*values)) page.push_back(*id);
        }
      }
      out.insert(out.end(), page.begin(), page.end());
      return resume;
    });
    if (!next) return std::unexpected(std::move(next.error()));
    from = *next;
  }
  return out;
}

std::expected<std::vector<LexicalIndex::ProjectDocument>, RagError> LexicalIndex::documents_of_project(
    const std::string& project, std::stop_token stop) {
  // In pages of postings, each read whole at one revision: one pass over a
  // large project beside another daemon's commits loses its revision again
  // and again (a revision is kept only two commits long), and would fail
  // however often it were tried. Document ids only grow, so each document
  // is seen once, as it stood at some moment of the read.
  const std::string term = exact_term('P', project);
  std::vector<ProjectDocument> out;
  Xapian::docid from = 1;
  while (from != 0) {
    if (stop.stop_requested()) return std::unexpected(RagError(RagErrc::stopped, kReadStopped));
    struct Page {
      std::vector<ProjectDocument> documents;
      Xapian::docid next = 0;  // where the next page starts; 0 when none
    };
    auto page = with_reader([&](Xapian::Database& db) -> std::expected<Page, RagError> {
      Page p;
      auto ids = db.valuestream_begin(kIdSlot);
      auto texts = db.valuestream_begin(kTextSlot);
      const auto ids_end = db.valuestream_end(kIdSlot);
      const auto texts_end = db.valuestream_end(kTextSlot);
      auto post = db.postlist_begin(term);
      const auto posts_end = db.postlist_end(term);
      post.skip_to(from);
      for (std::size_t seen = 0; post != posts_end; ++post, ++seen) {
        if (seen == kValuesPage) {
          p.next = *post;
          break;
        }
        ids.skip_to(*post);
        if (ids == ids_end) break;
        if (ids.get_docid() != *post) continue;
        auto id = id_of_value(*ids);
        if (!id) continue;
        ProjectDocument d{*id, {}};
        if (texts != texts_end) texts.skip_to(*post);
        if (texts != texts_end && texts.get_docid() == *post) {
          const std::string v = *texts;
          if (v.size() == d.text.size()) std::copy(v.begin(), v.end(), d.text.begin());
        }
        p.documents.push_back(d);
      }
      return p;
    });
    if (!page) return std::unexpected(std::move(page.error()));
    out.insert(out.end(), page->documents.begin(), page->documents.end());
    from = page->next;
  }
  std::sort(out.begin(), out.end(), [](const ProjectDocument& a, const ProjectDocument& b) { return a.id < b.id; });
  return out;
}

std::expected<std::vector<std::string>, RagError> LexicalIndex::projects() {
  return with_reader([&](Xapian::Database& db) -> std::expected<std::vector<std::string>, RagError> {
    std::vector<std::string> out;
    for (auto t = db.allterms_begin("P"); t != db.allterms_end("P"); ++t)
      if ((*t).size() > 1) out.push_back((*t).substr(1));
    return out;
  });
}

std::expected<std::size_t, RagError> LexicalIndex::document_count() {
  return with_reader([&](Xapian::Database& db) -> std::expected<std::size_t, RagError> { return db.get_doccount(); });
}

std::expected<std::string, RagError> LexicalIndex::metadata(const std::string& key) {
  return with_reader(
      [&](Xapian::Database& db) -> std::expected<std::string, RagError> { return db.get_metadata(key); });
}

std::expected<void, RagError> LexicalIndex::set_metadata(const std::string& key, const std::string& value,
                                                         const WriterWait& wait) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(RagError(RagErrc::closed, kIndexClosed));
  }
  try {
    auto w = open_writable(path_, Xapian::DB_OPEN, wait);
    if (!w) return std::unexpected(std::move(w.error()));
    w->set_metadata(key, value);
    w->commit();
    w->close();
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_of(path_, e));
  }
  return {};
}

void LexicalIndex::close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.clear();
  returned_.wait_for(lock, wait, [&] { return lent_ == 0; });
}

}  // namespace velmora::rag::internal
