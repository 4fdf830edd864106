/*
 * Opens an RDF store kept in a directory and reads it through Redland, copying what it finds into
 * plain RdfTerm values. Opening takes the directory's file lock, then the process-wide mutex,
 * joins the shared world and builds a storage and a model, which Impl later frees. Each read
 * clears the store's error list, holds a RedlandCall while it uses Redland, and fails if errors
 * were collected, even when some results had already been gathered.
 */
#include "velmora_ontology/lean_store.hpp"

#include <redland.h>

#include <mutex>

#include "velmora_platform/file_lock.hpp"

namespace velmora::ontology {

namespace {

// Redland is not safe for concurrent use, and while one world holds the
// sqlite storage module a second world cannot load it ("storage 'sqlite' not
// found"). So all open stores share one world, made with the first of them
// and freed with the last (freeing it unloads the modules, so an outside
// writer's own world works again), and every call into Redland holds the
// world's mutex. The stores' files are still read by any number of readers.
struct SharedWorld {
  // Guards the fields below as well as the calls into Redland.
  std::mutex mu;
  librdf_world* world = nullptr;
  // Counts the Impl objects that joined the world. Whenever mu is free, world is non-null exactly
  // while this is above zero.
  std::size_t stores = 0;
  // Where Redland's errors go: the current caller's list, while it holds mu.
  std::vector<std::string>* errors = nullptr;
};

SharedWorld& shared_world() {
  // A function-local static is initialised once even with several threads, and its address stays
  // fixed, which the logger needs because it keeps a pointer to it.
  static SharedWorld w;
  return w;
}

// Warnings are dropped, so nothing of Redland's reaches stderr.
int on_log(void* user_data, librdf_log_message* message) {
  auto* w = static_cast<SharedWorld*>(user_data);
  // This runs inside a Redland call, so the caller already holds mu and the list can be appended
  // to without locking. With no list set, the message is dropped.
  if (librdf_log_message_level(message) >= LIBRDF_LOG_ERROR && w->errors) {
    const char* text = librdf_log_message_message(message);
    w->errors->emplace_back(text ? text : "unknown error");
  }
  return 1;  // handled: Redland prints nothing itself
}

// Held around every use of Redland; routes its errors into `errors`.
class RedlandCall {
 public:
  // world_ is declared before lock_, so the reference is bound before its mutex is taken, and the
  // error list is switched only once the lock is held. `errors` must outlive this object.
  explicit RedlandCall(std::vector<std::string>& errors) : world_(shared_world()), lock_(world_.mu) {
    world_.errors = &errors;
  }
  // The body runs before lock_ is released. Clearing the pointer after the release could wipe the
  // list of the next caller.
  ~RedlandCall() { world_.errors = nullptr; }
  RedlandCall(const RedlandCall&) = delete;
  RedlandCall& operator=(const RedlandCall&) = delete;
  [[nodiscard]] SharedWorld& world() { return world_; }

 private:
  SharedWorld& world_;
  std::unique_lock<std::mutex> lock_;
};

// The fallback is used only when Redland reported nothing; {"a", "b"} gives "a; b".
std::string joined(const std::vector<std::string>& messages, std::string_view fallback) {
  if (messages.empty()) return std::string(fallback);
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

}  // namespace

struct LeanStore::Impl {
  // Both pointers stay null if opening stops early, and the destructor allows for that.
  librdf_storage* storage = nullptr;
  librdf_model* model = nullptr;
  bool counted = false;  // one of the shared world's stores
  // Members are destroyed after the destructor's body, so the file lock is let go only once
  // Redland has freed the storage.
  std::optional<platform::FileLock> lock;
  // Errors Redland reported since the last clear.
  std::vector<std::string> errors;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Freeing is a use of Redland too and needs the mutex. The model goes before the storage it
    // reads, and the world goes last.
    RedlandCall call(errors);
    if (model) librdf_free_model(model);
    if (storage) librdf_free_storage(storage);
    auto& w = call.world();
    // Only an Impl that joined gives back a share; otherwise a failed open could free the world
    // under stores still in use. The null makes the next open create a new world.
    if (counted && --w.stores == 0) {
      librdf_free_world(w.world);
      w.world = nullptr;
    }
  }
};

// The special members are defined here because destroying a unique_ptr<Impl> needs the complete
// type. A moved-from store has no Impl and must not be passed to the functions below, which
// dereference it untested.
LeanStore::LeanStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LeanStore::LeanStore(LeanStore&&) noexcept = default;
LeanStore& LeanStore::operator=(LeanStore&&) noexcept = default;
LeanStore::~LeanStore() = default;

namespace {

enum class Access { ReadWrite, Read };

std::expected<platform::FileLock, OntologyError> lock_store(const std::filesystem::path& store_dir, Access access) {
  std::error_code ec;
  // A directory that already exists is no error. Readers create it as well, since the lock file
  // has to live in it.
  std::filesystem::create_directories(store_dir, ec);
  if (ec) return std::unexpected(OntologyError::io(ec));
  if (!std::filesystem::is_directory(store_dir, ec))
    return std::unexpected(OntologyError::io(std::make_error_code(std::errc::not_a_directory)));

  // Readers share the lock, so only a writer's exclusive hold keeps them out.
  const auto lock_path = store_dir / kLeanStoreLockName;
  auto lock = access == Access::Read ? platform::FileLock::acquire_shared(lock_path)
                                     : platform::FileLock::acquire(lock_path);
  // A failed lock is reported as Store, while trouble with the directory itself is Io.
  if (!lock) return std::unexpected(OntologyError::store(lock.error().message));
  return std::move(*lock);
}

std::expected<void, OntologyError> open_into(LeanStore::Impl& impl, const std::filesystem::path& store_dir,
                                             Access access) {
  auto lock = lock_store(store_dir, access);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Kept in the Impl from here on, so a later failure releases the lock when the caller destroys
  // the Impl.
  impl.lock.emplace(std::move(*lock));
  std::error_code ec;

  // Taken after the file lock, so waiting for that lock does not block other stores in this
  // process. It ends when this function returns, before the caller destroys a failed Impl, whose
  // destructor locks the same mutex.
  RedlandCall call(impl.errors);
  auto& w = call.world();
  if (!w.world) {
    w.world = librdf_new_world();
    if (!w.world) return std::unexpected(OntologyError::store("cannot create the RDF world"));
    // Set before the world is opened, so errors from opening it are collected too.
    librdf_world_set_logger(w.world, &w, &on_log);
    librdf_world_open(w.world);
  }
  // Counted before the storage is tried: if a later step fails, ~Impl gives the share back and
  // frees the world if this was its only store.
  ++w.stores;
  impl.counted = true;

  auto db = store_dir / kLeanStoreDbName;
  // new='yes' would empty an existing store: only for a missing file.
  bool exists = std::filesystem::exists(db, ec);
  if (!exists && access == Access::Read) {
    // Nothing to read yet: an empty in-memory model, and no file is made
    // under a lock that other readers share.
    impl.storage = librdf_new_storage(w.world, "memory", nullptr, nullptr);
  } else {
    const char* options = exists ? "new='no'" : "new='yes'";
    impl.storage = librdf_new_storage(w.world, "sqlite", db.c_str(), options);
  }
  if (!impl.storage)
    return std::unexpected(OntologyError::store(joined(impl.errors, "cannot open the sqlite storage at " + db.string())));
  impl.model = librdf_new_model(w.world, impl.storage, nullptr);
  if (!impl.model) return std::unexpected(OntologyError::store(joined(impl.errors, "cannot create the model")));
  // With a storage and a model in hand the open counts as a success, so errors logged along the
  // way are dropped.
  impl.errors.clear();
  return {};
}

}  // namespace

// Takes the same shared lock as lean_store_open_read but does not touch Redland; lean_store_open
// is kept out while the returned lock is held.
std::expected<platform::FileLock, OntologyError> lean_store_read_lock(const std::filesystem::path& store_dir) {
  return lock_store(store_dir, Access::Read);
}

// The exclusive lock lives in the Impl, so it is held for the whole life of the returned store,
// not just while opening.
std::expected<LeanStore, OntologyError> lean_store_open(const std::filesystem::path& store_dir) {
  auto impl = std::make_unique<LeanStore::Impl>();
  if (auto opened = open_into(*impl, store_dir, Access::ReadWrite); !opened)
    return std::unexpected(std::move(opened.error()));
  return LeanStore(std::move(impl));
}

// A reader that finds no database file gets an empty in-memory model and keeps it; a store written
// later is seen only by opening again.
std::expected<LeanStore, OntologyError> lean_store_open_read(const std::filesystem::path& store_dir) {
  auto impl = std::make_unique<LeanStore::Impl>();
  if (auto opened = open_into(*impl, store_dir, Access::Read); !opened)
    return std::unexpected(std::move(opened.error()));
  return LeanStore(std::move(impl));
}

namespace {

// Copies the text, which belongs to the URI. A null URI gives an empty string, so a literal
// without a datatype ends up with an empty `datatype`.
std::string uri_text(librdf_uri* uri) {
  if (!uri) return {};
  size_t len = 0;
  auto* s = librdf_uri_as_counted_string(uri, &len);
  return s ? std::string(reinterpret_cast<const char*>(s), len) : std::string();
}

// Copies the node into strings, so the term outlives it; freeing the node remains the caller's
// concern. Whatever is neither a resource nor a blank node is read as a literal.
RdfTerm term_of(librdf_node* node) {
  RdfTerm t;
  if (librdf_node_is_resource(node)) {
    t.type = RdfTerm::Type::Iri;
    t.value = uri_text(librdf_node_get_uri(node));
  } else if (librdf_node_is_blank(node)) {
    t.type = RdfTerm::Type::Blank;
    auto* id = librdf_node_get_blank_identifier(node);
    t.value = id ? reinterpret_cast<const char*>(id) : "";
  } else {
    t.type = RdfTerm::Type::Literal;
    size_t len = 0;
    // The counted form keeps a NUL inside a literal, which a plain C string would cut short.
    auto* v = librdf_node_get_literal_value_as_counted_string(node, &len);
    t.value = v ? std::string(reinterpret_cast<const char*>(v), len) : std::string();
    t.datatype = uri_text(librdf_node_get_literal_value_datatype_uri(node));
    const char* lang = librdf_node_get_literal_value_language(node);
    t.language = lang ? lang : "";
  }
  return t;
}

struct QueryGuard {
  librdf_query* query = nullptr;
  librdf_query_results* results = nullptr;
  // The results are freed before the query that produced them.
  ~QueryGuard() {
    if (results) librdf_free_query_results(results);
    if (query) librdf_free_query(query);
  }
};

}  // namespace

std::expected<QueryResults, OntologyError> lean_store_query(LeanStore& store, std::string_view sparql) {
  auto& impl = *store.impl_;
  impl.errors.clear();
  // The C API reads up to the first NUL: refuse one rather than run a
  // shortened query.
  if (sparql.find('\0') != std::string_view::npos)
    return std::unexpected(OntologyError::sparql("query text contains a NUL character"));
  // A string_view need not end in a NUL, and the C API needs one.
  std::string text(sparql);

  RedlandCall call(impl.errors);
  // Declared after `call`, so it is destroyed first and its frees still happen under the mutex.
  QueryGuard g;
  g.query = librdf_new_query(call.world().world, "sparql", nullptr, reinterpret_cast<const unsigned char*>(text.c_str()), nullptr);
  if (!g.query) return std::unexpected(OntologyError::sparql(joined(impl.errors, "the query could not be parsed")));
  g.results = librdf_query_execute(g.query, impl.model);
  if (!g.results) return std::unexpected(OntologyError::sparql(joined(impl.errors, "the query could not be evaluated")));

  QueryResults out;
  if (librdf_query_results_is_boolean(g.results)) {
    int b = librdf_query_results_get_boolean(g.results);
    // Redland gives a negative number on failure, 0 for false and a positive number for true.
    if (b < 0) return std::unexpected(OntologyError::sparql(joined(impl.errors, "no boolean result")));
    out.form = QueryResults::Form::Boolean;
    out.boolean = b > 0;
  } else if (librdf_query_results_is_bindings(g.results)) {
    out.form = QueryResults::Form::Solutions;
    int count = librdf_query_results_get_bindings_count(g.results);
    while (!librdf_query_results_finished(g.results)) {
      Solution s;
      for (int i = 0; i < count; ++i) {
        const char* name = librdf_query_results_get_binding_name(g.results, i);
        librdf_node* value = librdf_query_results_get_binding_value(g.results, i);
        // A variable left unbound, as OPTIONAL allows, is omitted, so a Solution may hold fewer
        // than `count` entries. A row with nothing bound is still added, as an empty Solution.
        if (!name || !value) {
          if (value) librdf_free_node(value);
          continue;
        }
        s.emplace(name, term_of(value));
        // The binding's node belongs to this code, unlike the nodes of a statement, and term_of
        // has already copied it.
        librdf_free_node(value);
      }
      out.solutions.push_back(std::move(s));
      // The results start on the first row, so the step comes after the read; a nonzero return
      // means there are no more rows.
      if (librdf_query_results_next(g.results)) break;
    }
  } else if (librdf_query_results_is_graph(g.results)) {
    out.form = QueryResults::Form::Graph;
    librdf_stream* stream = librdf_query_results_as_stream(g.results);
    for (; stream && !librdf_stream_end(stream); librdf_stream_next(stream)) {
      // The statement belongs to the stream and lasts only until the next step, so its three terms
      // are copied and nothing is freed here.
      librdf_statement* st = librdf_stream_get_object(stream);
      if (!st) continue;
      out.graph.push_back({term_of(librdf_statement_get_subject(st)), term_of(librdf_statement_get_predicate(st)),
                           term_of(librdf_statement_get_object(st))});
    }
    if (stream) librdf_free_stream(stream);
  } else {
    return std::unexpected(OntologyError::sparql(joined(impl.errors, "unsupported query result form")));
  }
  // Errors can also surface while results are being read. The whole answer is then refused rather
  // than returned in part.
  if (!impl.errors.empty()) return std::unexpected(OntologyError::sparql(joined(impl.errors, "")));
  return out;
}

namespace {

// A node the caller owns; nullptr when Redland refuses to make it.
librdf_node* iri_node(librdf_world* w, std::string_view iri) {
  // Copied to get the NUL at the end that a string_view may lack.
  const std::string text(iri);
  return librdf_new_node_from_uri_string(w, reinterpret_cast<const unsigned char*>(text.c_str()));
}

librdf_node* subject_node(librdf_world* w, const RdfTerm& t) {
  if (t.type == RdfTerm::Type::Iri) return iri_node(w, t.value);
  if (t.type == RdfTerm::Type::Blank)
    return librdf_new_node_from_blank_identifier(w, reinterpret_cast<const unsigned char*>(t.value.c_str()));
  // RDF allows no literal as a subject. Callers return early for literals, so they can treat
  // nullptr as a failure.
  return nullptr;
}

struct StreamGuard {
  librdf_statement* partial = nullptr;
  librdf_stream* stream = nullptr;
  // The stream is freed before the statement it was searched with.
  ~StreamGuard() {
    if (stream) librdf_free_stream(stream);
    if (partial) librdf_free_statement(partial);  // frees the nodes it was given
  }
};

// Runs `visit` on each statement matching (subject?, predicate?, ?); an
// empty `predicate_iri` leaves the predicate open.
std::expected<void, OntologyError> walk(LeanStore::Impl& impl, librdf_world* w, librdf_node* subject,
                                        std::string_view predicate_iri,
                                        const std::function<bool(librdf_statement*)>& visit) {
  // Takes over `subject` on every path: it is freed by hand if the predicate fails, and otherwise
  // passes to the statement. Callers must not free it.
  StreamGuard g;
  librdf_node* predicate = predicate_iri.empty() ? nullptr : iri_node(w, predicate_iri);
  // A null predicate means "any" in the search, so a requested IRI that could not be made must
  // stop here; going on would match every predicate.
  if (!predicate && !predicate_iri.empty()) {
    if (subject) librdf_free_node(subject);
    return std::unexpected(OntologyError::store(joined(impl.errors, "cannot make the predicate node")));
  }
  g.partial = librdf_new_statement_from_nodes(w, subject, predicate, nullptr);
  if (!g.partial) return std::unexpected(OntologyError::store(joined(impl.errors, "cannot make the statement")));
  g.stream = librdf_model_find_statements(impl.model, g.partial);
  if (!g.stream) return std::unexpected(OntologyError::store(joined(impl.errors, "the statement search failed")));
  for (; !librdf_stream_end(g.stream); librdf_stream_next(g.stream)) {
    librdf_statement* st = librdf_stream_get_object(g.stream);
    // A visitor that returns false ends the walk early, which still counts as success.
    if (st && !visit(st)) break;
  }
  if (!impl.errors.empty()) return std::unexpected(OntologyError::store(joined(impl.errors, "")));
  return {};
}

}  // namespace

// `visit` runs while the mutex is held, and that mutex is not recursive, so it must not call any
// store function or destroy a store. The terms it receives are temporaries: copy what has to last
// beyond the call.
std::expected<void, OntologyError> lean_store_for_each_with_predicate(
    LeanStore& store, std::string_view predicate_iri, const std::function<bool(const RdfTerm&, const RdfTerm&)>& visit) {
  auto& impl = *store.impl_;
  impl.errors.clear();
  RedlandCall call(impl.errors);
  return walk(impl, call.world().world, nullptr, predicate_iri, [&](librdf_statement* st) {
    return visit(term_of(librdf_statement_get_subject(st)), term_of(librdf_statement_get_object(st)));
  });
}

std::expected<std::vector<RdfTerm>, OntologyError> lean_store_objects(LeanStore& store, const RdfTerm& subject,
                                                                      std::string_view predicate_iri) {
  auto& impl = *store.impl_;
  impl.errors.clear();
  std::vector<RdfTerm> out;
  // A literal can have no statements about it, so the answer is empty rather than an error.
  if (subject.type == RdfTerm::Type::Literal) return out;
  RedlandCall call(impl.errors);
  librdf_world* w = call.world().world;
  librdf_node* s = subject_node(w, subject);
  if (!s) return std::unexpected(OntologyError::store(joined(impl.errors, "cannot make the subject node")));
  auto walked = walk(impl, w, s, predicate_iri,
                     [&](librdf_statement* st) {
                       out.push_back(term_of(librdf_statement_get_object(st)));
                       return true;
                     });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<std::vector<std::pair<std::string, RdfTerm>>, OntologyError> lean_store_statements_about(
    LeanStore& store, const RdfTerm& subject) {
  auto& impl = *store.impl_;
  impl.errors.clear();
  std::vector<std::pair<std::string, RdfTerm>> out;
  if (subject.type == RdfTerm::Type::Literal) return out;
  RedlandCall call(impl.errors);
  librdf_world* w = call.world().world;
  librdf_node* s = subject_node(w, subject);
  if (!s) return std::unexpected(OntologyError::store(joined(impl.errors, "cannot make the subject node")));
  // The empty predicate matches all of them. One with two objects gives two pairs, and only its
  // IRI text is kept.
  auto walked = walk(impl, w, s, "", [&](librdf_statement* st) {
    out.emplace_back(term_of(librdf_statement_get_predicate(st)).value, term_of(librdf_statement_get_object(st)));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// For text placed between double quotes: a"b\c becomes a\"b\\c. Other bytes are copied unchanged,
// and the single pass never escapes a backslash it has just added.
std::string escape_sparql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// Ends in a newline, so a query can be appended directly.
std::string tessaran_prefix_line() { return "PREFIX tsr: <" + std::string(kTessaranNamespaceIri) + ">\n"; }

}  // namespace velmora::ontology
