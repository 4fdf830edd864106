#include "velmora_rust_indexer/semantic.hpp"

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/json_read.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "velmora_common/fs.hpp"
#include "velmora_common/json_out.hpp"
#include "velmora_common/random.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_rust_indexer/code_kinds.hpp"
#include "velmora_rust_indexer/internal/index_lock.hpp"

namespace velmora::rust_indexer {

namespace fs = std::filesystem;
using hypergraph_core::Node;

namespace {

fs::path with_ext(const fs::path& base, const char* ext) {
  auto p = base;
  p.replace_extension(ext);
  return p;
}

std::string text_attr(const nlohmann::json& attrs, const char* key, bool* present = nullptr) {
  if (present) *present = false;
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->is_string()) return {};
  if (present) *present = true;
  return it->get<std::string>();
}

// The doc text of the first has_doc edge that has a first target present in
// the store; "" when there is none or its text is not a string.
std::expected<std::string, IndexerError> documentation_of(const CodeIndexStore& store, const Node& node) {
  auto edges = store.store.edges_from(node.id);
  if (!edges) return std::unexpected(IndexerError::substrate(std::move(edges.error())));
  for (const auto& edge : *edges) {
    if (edge.kind.str() != "velmora.code.has_doc" || edge.targets.empty()) continue;
    auto doc = store.store.get_node(edge.targets.front());
    if (!doc) return std::unexpected(IndexerError::substrate(std::move(doc.error())));
    if (!*doc) continue;
    return text_attr((*doc)->attrs, "text");
  }
  return std::string();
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

std::optional<std::size_t> id_map_members(const fs::path& path) {
  auto text = common::read_file(path);
  if (!text) return std::nullopt;
  auto members = retrieval::decode_id_map(*text);
  if (!members) return std::nullopt;
  return members->size();
}

// The stored index when its files bear out the meta file: the vector file
// loads, and when documents were recorded it exists and its id map decodes
// and names as many vectors as it holds (a build writes the pair together,
// so a pair that disagrees is no build's).
std::optional<retrieval::DenseIndex> load_published(const fs::path& base, const IndexMeta& meta) {
  auto index = retrieval::open_dense_index(base);
  if (!index) return std::nullopt;
  if (meta.count > 0) {
    std::error_code ec;
    if (!fs::exists(index->vector_path(), ec) || id_map_members(index->id_map_path()) != index->len())
      return std::nullopt;
  }
  return std::move(*index);
}

std::expected<retrieval::DenseIndex, IndexerError> rebuild(const fs::path& base,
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
  auto published = retrieval::open_dense_index(base);
  if (!published) return std::unexpected(semantic_error(published.error().message()));
  if (!inserted.empty() && (published->len() != inserted.size() || id_map_members(id_map) != inserted.size()))
    return std::unexpected(semantic_error("vector files do not hold the built index: " + vectors.string()));

  if (auto synced = common::sync_folder(base.parent_path()); !synced)
    return std::unexpected(semantic_error(synced.error().text()));
  const IndexMeta meta{embedder.model_id(), documents.size()};
  if (auto ok = common::write_file_atomic(meta_path, encode_index_meta(meta)); !ok)
    return std::unexpected(semantic_error(ok.error().text()));
  return std::move(*published);
}

}  // namespace

std::expected<std::vector<CodeDocument>, IndexerError> collect_code_documents(const CodeIndexStore& store) {
  std::vector<CodeDocument> docs;
  for (auto kind_text : SEMANTIC_CODE_KINDS) {
    auto kind = parse_code_kind(kind_text);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto nodes = store.store.nodes_by_kind(store.workspace_id, *kind);
    if (!nodes) return std::unexpected(IndexerError::substrate(std::move(nodes.error())));
    for (const auto& node : *nodes) {
      std::string name = text_attr(node.attrs, "name");
      if (name.empty()) continue;
      std::string module_path;
      if (std::string canonical = text_attr(node.attrs, "canonical_path"); !canonical.empty()) {
        if (auto cut = canonical.rfind("::"); cut != std::string::npos) module_path = canonical.substr(0, cut);
      }
      bool has_signature = false;
      std::string signature = text_attr(node.attrs, "signature_summary", &has_signature);
      if (!has_signature) signature = name;
      auto doc = documentation_of(store, node);
      if (!doc) return std::unexpected(std::move(doc.error()));
      docs.push_back({node.id.to_string(), module_path + " :: " + signature + "\n\n" + *doc});
    }
  }
  return docs;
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

std::expected<retrieval::DenseIndex, IndexerError> open_or_build_semantic_index(const fs::path& base,
                                                                                const std::vector<CodeDocument>& documents,
                                                                                ml::Embedder& embedder,
                                                                                std::stop_token stop) {
  auto lock = internal::IndexLock::acquire(with_ext(base, "lock"), stop);
  if (!lock) return std::unexpected(semantic_error(lock.error()));

  std::optional<IndexMeta> meta;
  if (auto text = common::read_file(with_ext(base, "meta.json"))) meta = decode_index_meta(*text);
  if (meta && meta->model_name == embedder.model_id() && meta->count == documents.size()) {
    // A damaged or missing vector file under a matching meta file is rebuilt
    // rather than failing, or answering nothing, on every later call.
    if (auto index = load_published(base, *meta)) return std::move(*index);
  }
  return rebuild(base, documents, embedder, std::move(stop));
}

std::size_t clamp_hit_count(std::optional<std::uint64_t> k) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(10), 1, 100));
}

std::expected<std::vector<CodeSemanticHit>, IndexerError> search_semantic_index(
    const CodeIndexStore& store, const retrieval::DenseIndex& index, ml::Embedder& embedder, std::string_view query,
    std::size_t k, const std::optional<std::string>& kind, std::stop_token stop) {
  auto embedded = embedder.embed({std::string(query)}, std::move(stop));
  if (!embedded) return std::unexpected(semantic_error(embedded.error().message()));
  if (embedded->empty()) return std::unexpected(semantic_error("embedder returned no vector"));

  auto candidates = retrieval::dense_search(index, embedded->front(), kind ? 4 * k : k);
  if (!candidates) return std::unexpected(semantic_error(candidates.error().message()));
  const std::optional<std::string> wanted = kind ? std::optional(normalize_code_kind(*kind)) : std::nullopt;

  std::vector<CodeSemanticHit> rows;
  for (const auto& c : *candidates) {
    if (rows.size() >= k) break;
    auto id = hypergraph_core::NodeId::parse(c.node_id);
    if (!id) return std::unexpected(IndexerError::substrate(hypergraph_core::HypergraphError::invalid_ulid(id.error())));
    auto node = store.store.get_node(*id);
    if (!node) return std::unexpected(IndexerError::substrate(std::move(node.error())));
    if (!*node) continue;
    const Node& n = **node;
    if (wanted && n.kind.str() != *wanted) continue;
    auto loc = read_code_location(n.attrs);
    rows.push_back({c.node_id, n.kind.str(), text_attr(n.attrs, "name"), std::move(loc.file), loc.line, c.score});
  }
  return rows;
}

std::expected<std::vector<CodeSemanticHit>, IndexerError> rust_semantic_search(
    std::string_view workspace_root, std::string_view query, std::optional<std::uint64_t> k,
    const std::optional<std::string>& kind, ml::Embedder& embedder, std::stop_token stop) {
  auto store = open_code_index_store(workspace_root);
  if (!store) return std::unexpected(std::move(store.error()));
  const std::size_t count = clamp_hit_count(k);
  auto documents = collect_code_documents(*store);
  if (!documents) return std::unexpected(std::move(documents.error()));
  auto index = open_or_build_semantic_index(semantic_index_base(*store), *documents, embedder, stop);
  if (!index) return std::unexpected(std::move(index.error()));
  return search_semantic_index(*store, *index, embedder, query, count, kind, std::move(stop));
}

std::expected<std::string, std::string> semantic_hits_to_json(const std::vector<CodeSemanticHit>& rows) {
  common::JsonOut out;
  out.begin_array();
  for (const auto& r : rows) {
    out.begin_object();
    out.key("id").str(r.id).key("kind").str(r.kind).key("name").str(r.name);
    out.key("file").str(r.file).key("line").uint(r.line).key("score").f32(r.score);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

}  // namespace velmora::rust_indexer
