#include "velmora_rust_indexer/semantic.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/hit_count.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_common/random.hpp"
#include "velmora_common/ulid.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/internal/attrs_reader.hpp"
#include "velmora_rust_indexer/internal/code_parts.hpp"
#include "velmora_rust_indexer/internal/exact_queries.hpp"
#include "velmora_rust_indexer/internal/index_cache.hpp"
#include "velmora_rust_indexer/internal/index_lock.hpp"

namespace velmora::rust_indexer {

namespace fs = std::filesystem;
using hypergraph_core::Node;
using hypergraph_core::u128;

namespace {

fs::path with_ext(const fs::path& base, const char* ext) {
  auto p = base;
  p.replace_extension(ext);
  return p;
}

IndexerError semantic_error(std::string text) { return IndexerError::semantic(std::move(text)); }

// Removes the build's temporary files when the build scope ends; after a
// successful publish they have been renamed away and nothing is left to do.
struct TempFiles {
  fs::path vectors, id_map;
  ~TempFiles() {
    std::error_code ec;
    fs::remove(vectors, ec);
    fs::remove(id_map, ec);
  }
};

}  // namespace

SemanticIndex::SemanticIndex() = default;
SemanticIndex::SemanticIndex(SemanticIndex&&) noexcept = default;
SemanticIndex& SemanticIndex::operator=(SemanticIndex&&) noexcept = default;
SemanticIndex::~SemanticIndex() = default;

namespace {

// The id map as a build writes it, read without building its members:
// "{" then members "<id>":"<node>" joined by ",", then "}", nothing else,
// each id a decimal u64 without a leading zero and each node a ULID in its
// own form. Such a text is one decode_id_map reads, to the same members;
// absent for any other text, which decode_id_map then reads. Each id's node
// is its last member's, and the entries are in ascending ids.
std::optional<std::vector<SemanticIndex::Entry>> read_plain_id_map(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<SemanticIndex::Entry> entries;
  entries.reserve(text.size() / 48);
  std::size_t at = 1;
  const std::size_t end = text.size() - 1;
  while (at < end) {
    if (!entries.empty() && text[at++] != ',') return std::nullopt;
    if (at >= end || text[at++] != '"') return std::nullopt;
    const std::size_t digits = at;
    while (at < end && text[at] >= '0' && text[at] <= '9') ++at;
    const std::string_view name = text.substr(digits, at - digits);
    if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
    std::uint64_t id = 0;
    if (auto r = std::from_chars(name.data(), name.data() + name.size(), id); r.ec != std::errc{}) return std::nullopt;
    if (text.substr(at, 3) != "\":\"") return std::nullopt;
    at += 3;
    const std::string_view node = text.substr(at, 26);
    if (!common::ulid_is_canonical(node) || text.substr(at + 26, 1) != "\"") return std::nullopt;
    at += 27;
    entries.push_back({id, common::ulid_parse(node)->value, 0});
  }
  if (at != end) return std::nullopt;
  // The last member of each id, the ids ascending.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SemanticIndex::Entry& a, const SemanticIndex::Entry& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i + 1 == entries.size() || entries[i + 1].id != entries[i].id) entries[kept++] = entries[i];
  entries.resize(kept);
  entries.shrink_to_fit();
  return entries;
}

}  // namespace

std::expected<SemanticIndex, IndexerError> SemanticIndex::load(const fs::path& base) {
  SemanticIndex out;
  const fs::path vectors = with_ext(base, "tvim");
  struct stat st {};
  if (::stat(vectors.c_str(), &st) == 0) {
    auto loaded = retrieval::TurboBackend::load(vectors, retrieval::kDenseDim);
    if (!loaded) return std::unexpected(semantic_error(retrieval::RetrievalError::invariant(loaded.error().message()).message()));
    out.backend_ = std::move(*loaded);
  }
  auto text = common::read_file(with_ext(base, "idmap.json"));
  if (!text) return out;
  if (auto entries = read_plain_id_map(*text)) {
    out.by_id_ = std::move(*entries);
    return out;
  }
  auto members = retrieval::decode_id_map(*text);
  if (!members) return out;
  // Each id's node is its last member's, as the members assigned in file
  // order leave it.
  std::vector<std::uint32_t> order(members->size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return (*members)[a].first < (*members)[b].first; });
  out.by_id_.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& [id, node] = (*members)[order[i]];
    if (i + 1 < order.size() && (*members)[order[i + 1]].first == id) continue;
    Entry e{id, 0, 0};
    auto parsed = hypergraph_core::NodeId::parse(node);
    if (parsed && parsed->to_string() == node) {
      e.node = parsed->value();
    } else {
      out.texts_.push_back(std::move(node));
      e.text = static_cast<std::uint32_t>(out.texts_.size());
    }
    out.by_id_.push_back(e);
  }
  return out;
}

std::size_t SemanticIndex::len() const { return backend_ ? backend_->len() : 0; }
std::size_t SemanticIndex::mapped() const { return by_id_.size(); }

std::size_t SemanticIndex::bytes() const {
  std::size_t n = len() * (retrieval::kDenseDim / 2 + 12) + by_id_.capacity() * sizeof(Entry);
  for (const auto& t : texts_) n += t.capacity() + sizeof t;
  return n;
}

std::expected<std::vector<retrieval::DenseHit>, IndexerError> SemanticIndex::search(std::span<const float> query,
                                                                                     std::size_t k) const {
  if (query.size() != retrieval::kDenseDim)
    return std::unexpected(semantic_error(retrieval::RetrievalError::invariant("query dim mismatch: expected " +
                                                                               std::to_string(retrieval::kDenseDim) +
                                                                               ", got " + std::to_string(query.size()))
                                              .message()));
  std::vector<retrieval::DenseHit> hits;
  if (!backend_ || backend_->is_empty()) return hits;
  const auto found = backend_->search(query, k);
  for (std::size_t i = 0; i < found.ids.size(); ++i) {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), found.ids[i],
                               [](const Entry& e, std::uint64_t id) { return e.id < id; });
    if (it == by_id_.end() || it->id != found.ids[i]) continue;
    hits.push_back({it->text ? texts_[it->text - 1] : hypergraph_core::NodeId::from_u128(it->node).to_string(),
                    found.scores[i]});
  }
  return hits;
}

namespace {

// The stored index when its files bear out the meta file: the vector file
// loads, and when documents were recorded it exists and its id map decodes
// and names as many vectors as it holds (a build writes the pair together,
// so a pair that disagrees is no build's).
std::optional<SemanticIndex> load_published(const fs::path& base, const IndexMeta& meta) {
  auto index = SemanticIndex::load(base);
  if (!index) return std::nullopt;
  if (meta.count > 0) {
    std::error_code ec;
    if (!fs::exists(with_ext(base, "tvim"), ec) || index->mapped() != index->len()) return std::nullopt;
  }
  return std::move(*index);
}

std::expected<SemanticIndex, IndexerError> rebuild(const fs::path& base,
                                                           const std::vector<CodeDocument>& documents,
                                                           ml::Embedder& embedder, std::stop_token stop) {
  const fs::path meta_path = with_ext(base, "meta.json");
  const fs::path vectors = with_ext(base, "tvim");
  const fs::path id_map = with_ext(base, "idmap.json");
  std::error_code ec;
  // The meta file goes first, and that is synced before anything else
  // changes: from here until the new meta file, none vouches for the
  // vector files, so a reader (under the lock) or the first call after a
  // crash rebuilds rather than trusting a half-replaced pair.
  fs::remove(meta_path, ec);
  ec.clear();
  fs::create_directories(base.parent_path(), ec);
  if (ec) return std::unexpected(semantic_error(ec.message()));
  if (auto synced = common::sync_folder(base.parent_path()); !synced)
    return std::unexpected(semantic_error(synced.error().text()));
  fs::remove(vectors, ec);
  fs::remove(id_map, ec);
  ec.clear();

  const fs::path build_base = base.parent_path() / ("code_dense.build-" + common::random_suffix() + ".sqlite");
  TempFiles temp{with_ext(build_base, "tvim"), with_ext(build_base, "idmap.json")};
  std::unordered_set<std::string> inserted;
  {
    auto index = retrieval::open_dense_index(build_base);
    if (!index) return std::unexpected(semantic_error(index.error().message()));
    for (std::size_t start = 0; start < documents.size(); start += kSemanticBatchSize) {
      const std::size_t end = std::min(documents.size(), start + kSemanticBatchSize);
      std::vector<std::string> texts;
      texts.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) texts.push_back(documents[i].text);
      auto vectors_back = embedder.embed(texts, stop);
      if (!vectors_back) return std::unexpected(semantic_error(vectors_back.error().message()));
      // Surplus vectors are ignored; documents without one stay out.
      const std::size_t paired = std::min(vectors_back->size(), texts.size());
      for (std::size_t i = 0; i < paired; ++i) {
        const auto& doc = documents[start + i];
        if (auto ok = retrieval::dense_insert(*index, doc.id, (*vectors_back)[i]); !ok)
          return std::unexpected(semantic_error(ok.error().message()));
        inserted.insert(doc.id);
      }
    }
    if (auto saved = retrieval::save_dense_index(*index); !saved)
      return std::unexpected(semantic_error(saved.error().message()));
  }

  if (!inserted.empty()) {
    if (!fs::exists(temp.vectors, ec) || !fs::exists(temp.id_map, ec))
      return std::unexpected(semantic_error("vector files were not written: " + temp.vectors.string()));
    // Two renames, then one folder sync for both, before the meta file.
    fs::rename(temp.vectors, vectors, ec);
    if (!ec) fs::rename(temp.id_map, id_map, ec);
    if (ec) return std::unexpected(semantic_error(ec.message()));
  }
  auto published = SemanticIndex::load(base);
  if (!published) return std::unexpected(std::move(published.error()));
  if (!inserted.empty() && (published->len() != inserted.size() || published->mapped() != inserted.size()))
    return std::unexpected(semantic_error("vector files do not hold the built index: " + vectors.string()));

  if (auto synced = common::sync_folder(base.parent_path()); !synced)
    return std::unexpected(semantic_error(synced.error().text()));
  const IndexMeta meta{embedder.model_id(), documents.size()};
  if (auto ok = common::write_file_atomic(meta_path, encode_index_meta(meta)); !ok)
    return std::unexpected(semantic_error(ok.error().text()));
  return std::move(*published);
}

}  // namespace

namespace {

std::string document_text(std::string_view name, std::optional<std::string_view> canonical,
                          std::optional<std::string_view> signature, std::string_view doc) {
  std::string text;
  if (canonical) {
    if (auto cut = canonical->rfind("::"); cut != std::string_view::npos) text = canonical->substr(0, cut);
  }
  text += " :: ";
  text += signature ? *signature : name;
  text += "\n\n";
  text += doc;
  return text;
}

// The documents in one read of each kind's nodes, one of the has_doc edges
// and one of their first targets; absent when a row there does not convert
// (the exact reads then say what the answer is).
std::optional<std::vector<CodeDocument>> collect_in_one_read(const CodeIndexStore& store) {
  struct Pending {
    std::string id;
    u128 value;
    std::string head;  // the text up to the documentation
  };
  std::vector<Pending> pending;
  internal::AttrsReader reader;
  auto db = store.store();
  if (!db) return std::nullopt;
  // The has_doc edges, read beside the nodes on a connection of their own.
  static constexpr std::string_view kHasDoc[] = {"velmora.code.has_doc"};
  auto reading = std::async(std::launch::async, [&] { return internal::read_edge_links(store, kHasDoc, true, true); });
  for (auto kind_text : SEMANTIC_CODE_KINDS) {
    auto kind = parse_code_kind(kind_text);
    if (!kind) return std::nullopt;
    bool read = true;
    auto visited = (*db)->visit_node_texts_by_kind(
        store.workspace_id, *kind, [&](const hypergraph_core::HypergraphStore::NodeText& n) {
          if (!reader.read(n.attrs)) return read = false;
          auto name = reader.string_member("name");
          if (!name || name->empty()) return true;
          pending.push_back({n.id.to_string(), n.id.value(),
                             document_text(*name, reader.string_member("canonical_path"),
                                           reader.string_member("signature_summary"), "")});
          return true;
        });
    if (!visited || !read) return std::nullopt;
  }
  // Each node's has_doc edges in the order edges_from lists them (by rowid,
  // found by the source's own id text), each with its first target.
  struct DocEdge {
    u128 source;
    std::int64_t rowid;
    hypergraph_core::NodeId first;
  };
  std::vector<DocEdge> doc_edges;
  // edges_from reads every edge from the node, whatever its kind: the join
  // stands for it only when every edge row reads.
  const auto links = reading.get();
  if (!links || !links->all_read) return std::nullopt;
  for (const auto& e : links->edges)
    if (e.end > e.begin && e.source_canonical)
      doc_edges.push_back({e.source.value(), e.rowid, links->targets[e.begin].id});
  std::sort(doc_edges.begin(), doc_edges.end(), [](const DocEdge& a, const DocEdge& b) {
    return a.source != b.source ? a.source < b.source : a.rowid < b.rowid;
  });
  std::vector<hypergraph_core::NodeId> targets;
  targets.reserve(doc_edges.size());
  for (const auto& e : doc_edges) targets.push_back(e.first);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::unordered_map<u128, std::string, internal::U128Hash> doc_text;  // "" for a node without a string text
  {
    auto nodes = (*db)->nodes_by_ids(targets);
    if (!nodes) return std::nullopt;
    for (auto& n : *nodes) doc_text.emplace(n.id.value(), code_text_attr(n.attrs, "text"));
  }
  std::vector<CodeDocument> docs;
  docs.reserve(pending.size());
  for (auto& p : pending) {
    auto e = std::lower_bound(doc_edges.begin(), doc_edges.end(), p.value,
                              [](const DocEdge& d, u128 v) { return d.source < v; });
    std::string_view doc;
    for (; e != doc_edges.end() && e->source == p.value; ++e) {
      if (auto it = doc_text.find(e->first.value()); it != doc_text.end()) {
        doc = it->second;
        break;
      }
    }
    p.head += doc;
    docs.push_back(CodeDocument{std::move(p.id), std::move(p.head)});
  }
  return docs;
}

}  // namespace

std::expected<std::vector<CodeDocument>, IndexerError> collect_code_documents(const CodeIndexStore& store) {
  if (auto docs = collect_in_one_read(store)) return std::move(*docs);
  return internal::collect_code_documents_exact(store);
}

std::expected<std::uint64_t, IndexerError> count_code_documents(const CodeIndexStore& store) {
  std::uint64_t count = 0;
  for (const auto& table : internal::node_tables(store, SEMANTIC_CODE_KINDS)) {
    if (!*table) return std::unexpected(IndexerError::substrate(table->error()));
    const internal::NodeTable& t = **table;
    for (std::size_t i = 0; i < t.size(); ++i) count += t.name(i).empty() ? 0 : 1;
  }
  return count;
}

std::string encode_index_meta(const IndexMeta& meta) {
  common::JsonOut out;
  out.begin_object().key("model_name").str(meta.model_name).key("count").uint(meta.count).end_object();
  // A model id always comes from an embedder as UTF-8 text.
  return std::move(out).finish().value_or(std::string());
}

std::optional<IndexMeta> decode_index_meta(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto read = common::read_json(text);
  if (!read) return std::nullopt;
  const nlohmann::json& doc = *read;
  const nlohmann::json* name = nullptr;
  const nlohmann::json* count = nullptr;
  if (doc.is_object()) {
    auto n = doc.find("model_name");
    auto c = doc.find("count");
    if (n == doc.end() || c == doc.end()) return std::nullopt;
    name = &*n;
    count = &*c;
  } else if (doc.is_array() && doc.size() == 2) {
    name = &doc[0];
    count = &doc[1];
  } else {
    return std::nullopt;
  }
  if (!name->is_string() || !count->is_number_unsigned()) return std::nullopt;
  return IndexMeta{name->get<std::string>(), count->get<std::uint64_t>()};
}

fs::path semantic_index_base(const CodeIndexStore& store) { return store.store_path.parent_path() / "code_dense.sqlite"; }

namespace {

struct Published {
  IndexMeta meta;
  std::shared_ptr<const SemanticIndex> index;  // null when the files do not bear the meta file out
};

// The last indexes loaded, each under the look of its three files taken
// before they were read: a build replaces each by renaming a new one over
// it, under the index lock, and anything else that changes one moves its
// look.
using KeptIndexes = common::Kept<std::string, Published>;
KeptIndexes& kept_indexes() {
  static KeptIndexes kept{"semantic code index",
                          {.entries = 2, .bytes = std::size_t{768} << 20},
                          [](const Published& p) { return p.index ? p.index->bytes() : 0; }};
  return kept;
}

common::FilesLook index_files_look(const fs::path& base) {
  return common::FilesLook::of({with_ext(base, "meta.json"), with_ext(base, "tvim"), with_ext(base, "idmap.json")});
}

// One key for one folder, whichever path names it.
std::string kept_key(const fs::path& base) {
  std::error_code ec;
  const fs::path folder = fs::canonical(base.parent_path(), ec);
  return ec ? base.native() : (folder / base.filename()).native();
}

// What was loaded of the index at `base` and its files still are, else
// nothing.
std::optional<Published> kept_published(const fs::path& base) {
  if (auto kept = kept_indexes().find(kept_key(base), index_files_look(base))) return *kept;
  return std::nullopt;
}

// Under the index lock: the meta file when it names `model`, and the index
// it vouches for.
std::optional<Published> read_published(const fs::path& base, const std::string& model) {
  const auto look = index_files_look(base);
  const std::string key = kept_key(base);
  if (auto kept = kept_indexes().find(key, look)) {
    if (kept->meta.model_name != model) return std::nullopt;
    return *kept;
  }
  std::optional<IndexMeta> meta;
  if (auto text = common::read_file(with_ext(base, "meta.json"))) meta = decode_index_meta(*text);
  if (!meta || meta->model_name != model) return std::nullopt;
  auto out = std::make_shared<Published>(Published{*meta, nullptr});
  if (auto index = load_published(base, *meta)) out->index = std::make_shared<const SemanticIndex>(std::move(*index));
  internal::return_freed_memory();  // the files' texts, read whole
  kept_indexes().keep(key, look, out);
  return *out;
}

// The reuse test and the build of open_or_build_semantic_index, with the
// documents collected only when a build needs them.
std::expected<std::shared_ptr<const SemanticIndex>, IndexerError> reuse_or_build(
    const fs::path& base, std::uint64_t count, const std::function<std::expected<std::vector<CodeDocument>, IndexerError>()>& documents,
    ml::Embedder& embedder, std::stop_token stop) {
  auto lock = internal::IndexLock::acquire(with_ext(base, "lock"), stop);
  if (!lock) return std::unexpected(semantic_error(lock.error()));
  auto published = read_published(base, embedder.model_id());
  // A damaged or missing vector file under a matching meta file is rebuilt
  // rather than failing, or answering nothing, on every later call.
  if (published && published->meta.count == count && published->index) return published->index;
  auto docs = documents();
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto built = rebuild(base, *docs, embedder, std::move(stop));
  if (!built) return std::unexpected(std::move(built.error()));
  // Kept by a later call, once the files it wrote have settled.
  return std::make_shared<const SemanticIndex>(std::move(*built));
}

}  // namespace

std::expected<std::shared_ptr<const SemanticIndex>, IndexerError> open_or_build_semantic_index(
    const fs::path& base, const std::vector<CodeDocument>& documents, ml::Embedder& embedder, std::stop_token stop) {
  return reuse_or_build(
      base, documents.size(), [&]() -> std::expected<std::vector<CodeDocument>, IndexerError> { return documents; },
      embedder, std::move(stop));
}

std::expected<std::vector<CodeSemanticHit>, IndexerError> search_semantic_index(
    const CodeIndexStore& store, const SemanticIndex& index, ml::Embedder& embedder, std::string_view query,
    std::size_t k, const std::optional<std::string>& kind, std::stop_token stop) {
  auto embedded = embedder.embed({std::string(query)}, std::move(stop));
  if (!embedded) return std::unexpected(semantic_error(embedded.error().message()));
  if (embedded->empty()) return std::unexpected(semantic_error("embedder returned no vector"));

  auto candidates = index.search(embedded->front(), kind ? 4 * k : k);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  const std::optional<std::string> wanted = kind ? std::optional(normalize_code_kind(*kind)) : std::nullopt;

  // The nodes the documents came from are in the tables the count read;
  // any other is read by id, as get_node finds it.
  internal::NodeLookup lookup(store, SEMANTIC_CODE_KINDS);
  std::vector<CodeSemanticHit> rows;
  for (const auto& c : *candidates) {
    if (rows.size() >= k) break;
    auto id = hypergraph_core::NodeId::parse(c.node_id);
    if (!id) return std::unexpected(IndexerError::substrate(hypergraph_core::HypergraphError::invalid_ulid(id.error())));
    auto node = lookup.find(store, *id);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!*node) continue;
    if (wanted && lookup.kind(**node) != *wanted) continue;
    rows.push_back({c.node_id, std::string(lookup.kind(**node)), std::string(lookup.name(**node)),
                    std::string(lookup.file(**node)), lookup.line(**node), c.score});
  }
  return rows;
}

std::expected<std::vector<CodeSemanticHit>, IndexerError> rust_semantic_search(
    std::string_view workspace_root, std::string_view query, std::optional<std::uint64_t> k,
    const std::optional<std::string>& kind, ml::Embedder& embedder, std::stop_token stop) {
  auto store = open_code_index_store(workspace_root);
  if (!store) return std::unexpected(std::move(store.error()));
  const std::size_t hits = common::clamp_hit_count(k);
  const fs::path base = semantic_index_base(*store);
  const std::string model = embedder.model_id();
  // What was loaded of the index answers while its files are as they were.
  // Else the stored index is loaded while the documents are counted: both
  // read every row of what they read, and neither needs the other until
  // the reuse test.
  std::optional<Published> published = kept_published(base);
  std::future<std::expected<std::optional<Published>, IndexerError>> loading;
  if (!published)
    loading = std::async(std::launch::async, [&]() -> std::expected<std::optional<Published>, IndexerError> {
      auto lock = internal::IndexLock::acquire(with_ext(base, "lock"), stop);
      if (!lock) return std::unexpected(semantic_error(lock.error()));
      return read_published(base, model);
    });
  auto count = count_code_documents(*store);
  if (loading.valid())
    if (auto loaded = loading.get(); loaded && *loaded) published = std::move(**loaded);
  if (!count) return std::unexpected(std::move(count.error()));
  std::shared_ptr<const SemanticIndex> index;
  if (published && published->meta.model_name == model && published->meta.count == *count && published->index) {
    index = published->index;
  } else {
    auto built = reuse_or_build(
        base, *count, [&] { return collect_code_documents(*store); }, embedder, stop);
    if (!built) return std::unexpected(std::move(built.error()));
    index = std::move(*built);
  }
  return search_semantic_index(*store, *index, embedder, query, hits, kind, std::move(stop));
}

void write_json(common::JsonOut& out, const CodeSemanticHit& r) {
  out.begin_object();
  out.key("id").str(r.id).key("kind").str(r.kind).key("name").str(r.name);
  out.key("file").str(r.file).key("line").uint(r.line).key("score").f32(r.score);
  out.end_object();
}

}  // namespace velmora::rust_indexer
