/*
 * Keeps an inverted index of the `units_fts` rows in memory and answers top-k BM25 queries from
 * it. Rows are read from SQLite, split by FTS5's own unicode61 tokenizer into counted terms, and
 * put into the state either by a refresh of single rowids or by a load that is built up in parts
 * and then installed whole. A search splits its words with the same tokenizer, sums scores over
 * the postings, filters the hits and sorts the best. `tokenizer_mu_` guards the tokenizer and
 * `mu_` the state; the two are never held together, so tokenizing does not block searches already
 * scoring.
 */
#include "velmora_rag/internal/lexical_memory.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora::rag::internal {

namespace {

// FTS5 cuts longer tokens to this many bytes, in documents and queries alike.
constexpr std::size_t kMaxTokenBytes = 32768;
constexpr std::uint32_t kNoValue = 0;  // a column value no text filter equals
// Stands in search() for a filter that was not given. It has to differ from kNoValue, which is
// what a document without that column value carries.
constexpr std::uint32_t kNoTerm = UINT32_MAX;

// `doc` is an index into the state's per-document vectors, not a rowid, so compaction has to
// rewrite it.
struct Posting {
  std::uint32_t doc;
  std::uint32_t tf;
};

}  // namespace

// Accepts a text only when all of it is a decimal number that fits 64 bits: "42" gives 42, while
// "", "42a", "-1" and an overflowing number give none.
std::optional<std::uint64_t> parse_lexical_id(std::string_view text) {
  std::uint64_t id = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// ---- tokenizer ----

struct UnicodeTokenizer::Impl {
  Db db;  // owns the tokenizer module
  fts5_tokenizer api{};
  ::Fts5Tokenizer* tok = nullptr;
};

UnicodeTokenizer::UnicodeTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The body runs before `impl_` is destroyed, so the tokenizer is deleted while the connection that
// owns its module is still open.
UnicodeTokenizer::~UnicodeTokenizer() {
  if (impl_ && impl_->tok != nullptr) impl_->api.xDelete(impl_->tok);
}

std::expected<std::unique_ptr<UnicodeTokenizer>, RagError> UnicodeTokenizer::create() {
  auto impl = std::make_unique<Impl>();
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection without locking of its own, so calls on one tokenizer must be
  // serialized by its user, as LexicalMemory does with `tokenizer_mu_`.
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before `rc` is looked at, because SQLite usually hands out a handle even when the open
  // fails, and that handle must still be closed.
  impl->db.reset(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  fts5_api* api = nullptr;
  {
    // FTS5 gives out its C interface through this SQL function: stepping it writes the pointer
    // into the address bound as "fts5_api_ptr". With any other type name `api` would stay null.
    auto st = Stmt::prepare(raw, "SELECT fts5(?1)");
    if (!st) return std::unexpected(std::move(st.error()));
    sqlite3_bind_pointer(st->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    auto stepped = st->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
  }
  if (api == nullptr) return std::unexpected(RagError("the full-text engine is not available"));
  void* user = nullptr;
  rc = api->xFindTokenizer(api, "unicode61", &user, &impl->api);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  // Option name and value, as a pair. With 0 accents are kept, so "é" and "e" are different terms;
  // changing it would change which words match.
  const char* args[] = {"remove_diacritics", "0"};
  rc = impl->api.xCreate(user, args, 2, &impl->tok);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  return std::unique_ptr<UnicodeTokenizer>(new UnicodeTokenizer(std::move(impl)));
}

std::expected<std::vector<std::string>, RagError> UnicodeTokenizer::tokens(std::string_view text, bool query) {
  std::vector<std::string> out;
  auto cb = [](void* ctx, int flags, const char* token, int n, int, int) -> int {
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;  // unicode61 makes none
    auto* v = static_cast<std::vector<std::string>*>(ctx);
    // The token's bytes belong to the tokenizer and last only for this call, so they are copied.
    v->emplace_back(token, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxTokenBytes));
    return SQLITE_OK;
  };
  const int rc = impl_->api.xTokenize(impl_->tok, &out, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT,
                                      text.data(), static_cast<int>(text.size()), cb);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(impl_->db.get(), rc));
  return out;
}

// ---- the copy ----

struct LexicalMemoryState {
  struct Doc {
    std::int64_t rowid = 0;
    // Empty when the id text is not a number. Such a document still counts in the row and length
    // statistics.
    std::optional<std::uint64_t> id;
    std::uint32_t corpus = kNoValue, project = kNoValue, kind = kNoValue;
    // Lets erase() lower each term's live count without scanning any postings.
    std::vector<std::uint32_t> terms;  // distinct term ids
  };
  struct Term {
    std::vector<Posting> postings;  // ascending doc, dead docs included
    // Live documents holding the term, the n of the IDF. The size of `postings` would count dead
    // ones too.
    std::uint32_t live = 0;
  };
  // `docs`, `length` and `live` run in parallel, indexed by document number, and must grow and
  // shrink together. Their size is `rows` plus `dead`.
  std::vector<Doc> docs;
  std::vector<std::uint32_t> length;  // per doc, in tokens
  std::vector<std::uint8_t> live;
  std::size_t dead = 0;
  std::unordered_map<std::int64_t, std::uint32_t> by_rowid;
  std::unordered_map<std::string, std::uint32_t> term_ids;
  std::vector<Term> terms;
  // One table serves corpus, project and kind. Entries outlive their documents, so finding a text
  // here does not mean that a live document has it.
  std::unordered_map<std::string, std::uint32_t> values;  // text -> id from 1
  // Both count live documents only; their quotient is the average length BM25 needs.
  std::int64_t rows = 0, tokens = 0;

  std::uint32_t value_id(const LexicalValue& v) {
    if (!v.text) return kNoValue;
    auto [it, fresh] = values.try_emplace(*v.text, static_cast<std::uint32_t>(values.size() + 1));
    return it->second;
  }
  // Takes the document out of the counts at once but leaves its postings in place, to be skipped
  // through `live` until a compaction. An unknown rowid changes nothing.
  void erase(std::int64_t rowid) {
    auto it = by_rowid.find(rowid);
    if (it == by_rowid.end()) return;
    const std::uint32_t d = it->second;
    by_rowid.erase(it);
    live[d] = 0;
    ++dead;
    --rows;
    tokens -= length[d];
    for (std::uint32_t t : docs[d].terms) --terms[t].live;
    docs[d].terms = {};
  }
  // Replaces any document of the same rowid. The new one goes at the end, which keeps every
  // posting list ascending. The term texts are moved out of `p`, and they must be distinct, or a
  // term's live count would rise twice for one document.
  void insert(LexicalMemory::Prepared& p) {
    erase(p.rowid);
    const auto d = static_cast<std::uint32_t>(docs.size());
    Doc doc;
    doc.rowid = p.rowid;
    doc.id = p.id;
    doc.corpus = value_id(p.corpus);
    doc.project = value_id(p.project);
    doc.kind = value_id(p.kind);
    doc.terms.reserve(p.terms.size());
    for (auto& [text, tf] : p.terms) {
      auto [it, fresh] = term_ids.try_emplace(std::move(text), static_cast<std::uint32_t>(terms.size()));
      // The id just given is the old size of `terms`, so the entry must be appended now, and
      // before the reference below is taken, since growing may move the vector.
      if (fresh) terms.emplace_back();
      Term& t = terms[it->second];
      t.postings.push_back({d, tf});
      ++t.live;
      doc.terms.push_back(it->second);
    }
    docs.push_back(std::move(doc));
    length.push_back(p.length);
    live.push_back(1);
    by_rowid[p.rowid] = d;
    ++rows;
    tokens += p.length;
  }
  // Drops dead documents once they outnumber the live ones.
  void maybe_compact() {
    // The floor of 1024 spares small indexes frequent rebuilds; above it the cost is spread over
    // many erasures. With 4000 slots the rebuild runs at 2000 dead.
    if (dead < 1024 || dead < docs.size() / 2) return;
    // Old number to new, UINT32_MAX for the dead: live, dead, live becomes 0, UINT32_MAX, 1.
    std::vector<std::uint32_t> moved(docs.size(), UINT32_MAX);
    std::vector<Doc> kept_docs;
    std::vector<std::uint32_t> kept_length;
    kept_docs.reserve(docs.size() - dead);
    kept_length.reserve(docs.size() - dead);
    for (std::size_t d = 0; d < docs.size(); ++d) {
      if (!live[d]) continue;
      moved[d] = static_cast<std::uint32_t>(kept_docs.size());
      kept_docs.push_back(std::move(docs[d]));
      kept_length.push_back(length[d]);
    }
    for (Term& t : terms) {
      // Must come before the renumbering, as `moved` is indexed by the old numbers and a dead
      // document has no new one.
      std::erase_if(t.postings, [&](const Posting& p) { return moved[p.doc] == UINT32_MAX; });
      for (Posting& p : t.postings) p.doc = moved[p.doc];
    }
    // Every entry here is live, because erase() removes the rowid first, so each has a new number.
    for (auto& [rowid, d] : by_rowid) d = moved[d];
    docs = std::move(kept_docs);
    length = std::move(kept_length);
    live.assign(docs.size(), 1);
    dead = 0;
  }
};

LexicalMemory::LexicalMemory() : state_(std::make_unique<State>()) {}
LexicalMemory::~LexicalMemory() = default;

std::size_t LexicalMemory::size() const {
  std::shared_lock lock(mu_);
  return static_cast<std::size_t>(state_->rows);
}

// Sorts the tokens so that equal ones are neighbours, then merges them: "b a b" gives (a, 1), (b,
// 2) and a `length` of 3, repeats included. The tokenizer is made at first use; a failure leaves
// it unset, so the next call tries again.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, RagError> LexicalMemory::count_terms(
    std::string_view text, std::uint32_t& length) {
  std::lock_guard lock(tokenizer_mu_);
  if (!tokenizer_) {
    auto made = UnicodeTokenizer::create();
    if (!made) return std::unexpected(std::move(made.error()));
    tokenizer_ = std::move(*made);
  }
  auto toks = tokenizer_->tokens(text, false);
  if (!toks) return std::unexpected(std::move(toks.error()));
  length = static_cast<std::uint32_t>(toks->size());
  std::sort(toks->begin(), toks->end());
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (auto& t : *toks) {
    if (!out.empty() && out.back().first == t)
      ++out.back().second;
    else
      out.emplace_back(std::move(t), 1);
  }
  return out;
}

namespace {

// A column that is not text, NULL included, gives no value and so matches no filter, while an
// empty text is a value like any other.
LexicalValue value_of(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return {std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)))};
}

}  // namespace

// The row `st` stands on, as a document to insert.
std::expected<LexicalMemory::Prepared, RagError> LexicalMemory::read_row(Stmt& st) {
  // The column numbers below follow the SELECT lists of load_part() and refresh(); all three must
  // change together.
  Prepared p;
  p.insert = true;
  p.rowid = st.column_int64(0);
  if (auto id = st.column_text(1)) p.id = parse_lexical_id(*id);
  p.corpus = value_of(st.raw(), 2);
  p.project = value_of(st.raw(), 3);
  p.kind = value_of(st.raw(), 4);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 5));
  if (text != nullptr) {
    auto terms = count_terms({text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 5))}, p.length);
    if (!terms) return std::unexpected(std::move(terms.error()));
    p.terms = std::move(*terms);
  }
  return p;
}

LexicalMemory::Load::Load(std::int64_t seq) : state_(std::make_unique<State>()), seq_(seq) {}
LexicalMemory::Load::~Load() = default;
LexicalMemory::Load::Load(Load&&) noexcept = default;
LexicalMemory::Load& LexicalMemory::Load::operator=(Load&&) noexcept = default;

// Reads the next `limit` rows by rowid and returns true once the table's end is reached. If a step
// fails midway, `next_rowid_` has not moved, so the next call reads the same rows again and
// insert() replaces those already taken.
std::expected<bool, RagError> LexicalMemory::load_part(sqlite3* db, Load& load, std::size_t limit) {
  if (load.done_) return true;
  auto st = Stmt::prepare(db,
                          "SELECT rowid, id, corpus, project, kind, text FROM units_fts WHERE rowid >= ?1 "
                          "ORDER BY rowid LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  RAG_TRY(st->bind_int64(1, load.next_rowid_));
  RAG_TRY(st->bind_int64(2, static_cast<std::int64_t>(limit)));
  std::size_t n = 0;
  std::int64_t last = load.next_rowid_;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto p = read_row(*st);
    if (!p) return std::unexpected(std::move(p.error()));
    last = p->rowid;
    load.state_->insert(*p);
    ++n;
  }
  // A short page means the end: with 1200 rows and a limit of 500 the third call gets 200. After
  // exactly 1000 rows a third, empty page finds it. The INT64_MAX test keeps `last + 1` from
  // overflowing.
  if (n < limit || last == INT64_MAX) {
    load.done_ = true;
  } else {
    load.next_rowid_ = last + 1;
  }
  return load.done_;
}

void LexicalMemory::install(Load&& load) {
  std::unique_lock lock(mu_);
  state_ = std::move(load.state_);
  // A load whose state was already moved out leaves an empty index here, so `state_` is never null
  // for the other methods.
  if (!state_) state_ = std::make_unique<State>();
}

// Reads and tokenizes all rows before taking the lock, so searches wait only for the edits, and a
// failed read leaves the index as it was. A rowid given twice is harmless, since the second insert
// replaces the first.
std::expected<void, RagError> LexicalMemory::refresh(sqlite3* db, std::span<const std::int64_t> rowids) {
  auto st = Stmt::prepare(db, "SELECT rowid, id, corpus, project, kind, text FROM units_fts WHERE rowid = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Prepared> changes;
  changes.reserve(rowids.size());
  for (std::int64_t rowid : rowids) {
    st->reset();
    RAG_TRY(st->bind_int64(1, rowid));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      Prepared gone;
      gone.rowid = rowid;
      changes.push_back(std::move(gone));
      continue;
    }
    auto p = read_row(*st);
    if (!p) return std::unexpected(std::move(p.error()));
    changes.push_back(std::move(*p));
  }
  std::unique_lock lock(mu_);
  for (auto& p : changes) {
    if (p.insert)
      state_->insert(p);
    else
      state_->erase(p.rowid);
  }
  // Renumbers documents, so it needs the exclusive lock still held here.
  state_->maybe_compact();
  return {};
}

std::expected<std::optional<std::vector<std::uint64_t>>, RagError> LexicalMemory::search(
    std::span<const std::string_view> words, const Filter& filter, std::size_t k, const HasRow* has_row) {
  std::vector<std::string> phrase_terms;
  phrase_terms.reserve(words.size());
  {
    std::lock_guard lock(tokenizer_mu_);
    if (!tokenizer_) {
      auto made = UnicodeTokenizer::create();
      if (!made) return std::unexpected(std::move(made.error()));
      tokenizer_ = std::move(*made);
    }
    for (std::string_view w : words) {
      auto toks = tokenizer_->tokens(w, true);
      if (!toks) return std::unexpected(std::move(toks.error()));
      // Postings hold no positions, so a word that splits into several tokens, such as "foo-bar",
      // cannot be matched as a phrase. The empty optional tells this apart from an empty list,
      // which means no match.
      if (toks->size() != 1) return std::optional<std::vector<std::uint64_t>>{};
      phrase_terms.push_back(std::move(toks->front()));
    }
  }

  std::shared_lock lock(mu_);
  const State& s = *state_;
  std::vector<std::uint64_t> ids;
  // Also keeps the average below from dividing by zero rows.
  if (s.rows <= 0 || k == 0) return std::optional(std::move(ids));

  // A filter value that no document holds matches nothing.
  auto wanted = [&](const std::optional<std::string>& v, std::uint32_t& out) {
    if (!v) {
      out = kNoTerm;
      return true;
    }
    auto it = s.values.find(*v);
    if (it == s.values.end()) return false;
    out = it->second;
    return true;
  };
  std::uint32_t want_corpus, want_project, want_kind;
  if (!wanted(filter.corpus, want_corpus) || !wanted(filter.project, want_project) ||
      !wanted(filter.kind, want_kind))
    return std::optional(std::move(ids));

  // The same arithmetic, in the same order, as FTS5's bm25(): one IDF per
  // phrase, the row's score summed phrase by phrase.
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const std::int64_t n_row = s.rows;
  const double avgdl = static_cast<double>(s.tokens) / static_cast<double>(n_row);
  // Reused by later searches on the same thread. `acc` must be all zeros between searches, which
  // the candidate loop restores for just the touched entries instead of clearing the whole vector.
  thread_local std::vector<double> acc;
  thread_local std::vector<std::uint32_t> touched;
  if (acc.size() < s.docs.size()) acc.resize(s.docs.size(), 0.0);
  touched.clear();
  for (const auto& text : phrase_terms) {
    auto it = s.term_ids.find(text);
    if (it == s.term_ids.end()) continue;
    const State::Term& t = s.terms[it->second];
    const std::int64_t n_hit = t.live;
    // With 10 rows and 2 hits this is ln(8.5 / 2.5), about 1.22. From 5 hits on it is zero or
    // negative, and the floor keeps such a common word counting slightly.
    double idf = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    for (const Posting& p : t.postings) {
      if (!s.live[p.doc]) continue;
      const double freq = static_cast<double>(p.tf);
      const double d = static_cast<double>(s.length[p.doc]);
      // Two occurrences in a document of average length give 2 * 2.2 / 3.2 = 1.375 times the IDF;
      // at twice that length only 4.4 / 4.1, about 1.07.
      const double add = idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * d / avgdl)));
      // Zero can mean "not seen yet" because every addition is positive, so a document hit by
      // several words is listed once.
      if (acc[p.doc] == 0.0) touched.push_back(p.doc);
      acc[p.doc] += add;
    }
  }

  struct Cand {
    double score;
    std::int64_t rowid;
    std::uint32_t doc;
  };
  std::vector<Cand> cands;
  cands.reserve(touched.size());
  // Filters apply after scoring, so IDF and average length come from all live rows, whatever the
  // filter. `has_row` is asked last and runs under the shared lock: it must not call install() or
  // refresh() on this object, which would wait for that lock forever.
  for (std::uint32_t d : touched) {
    const State::Doc& doc = s.docs[d];
    const bool keep = (want_corpus == kNoTerm || doc.corpus == want_corpus) &&
                      (want_project == kNoTerm || doc.project == want_project) &&
                      (want_kind == kNoTerm || doc.kind == want_kind) &&
                      (has_row == nullptr || (doc.id && (*has_row)(*doc.id)));
    if (keep) cands.push_back({acc[d], doc.rowid, d});
    // Done for rejected documents too, or their scores would leak into the thread's next search.
    acc[d] = 0.0;
  }
  // bm25() is the negated score: ascending bm25 is descending score.
  auto before = [](const Cand& x, const Cand& y) {
    const double bx = -1.0 * x.score, by = -1.0 * y.score;
    return bx < by || (bx == by && x.rowid < y.rowid);
  };
  const std::size_t n = std::min(k, cands.size());
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(n), cands.end(), before);
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (const auto& id = s.docs[cands[i].doc].id) ids.push_back(*id);
  return std::optional(std::move(ids));
}

}  // namespace velmora::rag::internal
