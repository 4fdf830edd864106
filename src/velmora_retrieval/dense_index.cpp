#include "velmora_retrieval/dense_index.hpp"

#include "velmora_common/json_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <simdjson.h>
#include <unordered_map>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/json_string.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_retrieval/turbo_backend.hpp"

namespace velmora::retrieval {

struct DenseIndex::State {
  std::filesystem::path base;
  mutable std::shared_mutex backend_mu;
  std::unique_ptr<DenseBackend> backend;
  mutable std::shared_mutex maps_mu;
  std::unordered_map<std::string, std::uint64_t> node_to_id;
  std::map<std::uint64_t, std::string> id_to_node;
  std::atomic<bool> dirty{false};
};

namespace {

std::filesystem::path with_extension(const std::filesystem::path& base, const char* ext) {
  auto p = base;
  p.replace_extension(ext);
  return p;
}

// The whole id map file; absent when it is missing, not a regular file or
// unreadable (a missing map is an empty one).
std::optional<std::string> read_id_map_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Sized by the file itself, so the read is bounded by what is on disk,
    // with the zeroed room after it that lets simdjson read it in place.
    std::string text(static_cast<std::size_t>(st.st_size) + simdjson::SIMDJSON_PADDING, '\0');
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok) {
      text.resize(done);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

std::string dim_mismatch(const char* what, std::size_t got) {
  return std::string(what) + " dim mismatch: expected " + std::to_string(kDenseDim) + ", got " + std::to_string(got);
}

}  // namespace

std::uint64_t node_id_candidate(std::string_view node_id, std::uint32_t salt) {
  std::string msg(node_id);
  for (int i = 0; i < 4; ++i) msg += static_cast<char>(salt >> (8 * i));
  const common::Sha256Digest digest = common::sha256(msg);
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | digest[i];
  return id;
}

std::string encode_id_map(const std::map<std::uint64_t, std::string>& id_to_node) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, node] : id_to_node) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(id);
    out += "\":";
    common::append_json_string(out, node);
  }
  out += '}';
  return out;
}

namespace {

// A member name's id: decimal digits only, within 64 bits.
std::optional<std::uint64_t> id_of_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(id, 10, &id) || __builtin_add_overflow(id, static_cast<unsigned>(c - '0'), &id))
      return std::nullopt;
  }
  return id;
}

// A name with leading zeros ("07"), a member of its own beside "7".
bool is_padded(std::string_view name) { return name.size() > 1 && name[0] == '0'; }

// The id map's one shape read as the parser's events: one object whose
// names are u64 decimals and whose values are strings; any other event
// refuses the text. Each member goes to `on_member(id, padded, value)` in
// text order, `padded` the name's text when it has leading zeros ("07"),
// else empty; on_member returns false to stop the read.
template <class OnMember>
class IdMapEvents {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit IdMapEvents(OnMember& on_member) : on_member_(on_member) {}

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool binary(binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(string_t& name) {
    auto id = id_of_name(name);
    if (!id) return false;
    id_ = *id;
    padded_.clear();
    if (is_padded(name)) padded_ = name;
    return true;
  }
  bool string(string_t& value) { return on_member_(id_, std::string_view(padded_), value); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  OnMember& on_member_;
  int depth_ = 0;
  std::uint64_t id_ = 0;
  std::string padded_;
};

// False when the text is not an id map, or on_member stopped the read.
template <class OnMember>
bool read_id_map_members(std::string_view text, OnMember on_member) {
  // The reader's rules first (no NUL byte, UTF-8 throughout, nesting within
  // bounds), then one pass of the parser with nothing built but the members.
  if (!common::check_json_bounds(text)) return false;
  IdMapEvents<OnMember> events(on_member);
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &events, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::vector<std::pair<std::uint64_t, std::string>>> decode_id_map(std::string_view text) {
  // Names are told apart by their text: "7" and "07" are two members. A name
  // given twice keeps its first place and its last value, as reading it as
  // an ordered object would.
  std::vector<std::pair<std::uint64_t, std::string>> members;
  std::unordered_map<std::uint64_t, std::size_t> plain_at;
  std::unordered_map<std::string, std::size_t> padded_at;
  const bool ok = read_id_map_members(text, [&](std::uint64_t id, std::string_view padded, std::string& value) {
    const std::size_t next = members.size();
    const std::size_t slot = padded.empty() ? plain_at.try_emplace(id, next).first->second
                                            : padded_at.try_emplace(std::string(padded), next).first->second;
    if (slot == next) members.emplace_back(id, std::string());
    members[slot].second = std::move(value);
    return true;
  });
  if (!ok) return std::nullopt;
  return members;
}

DenseIndex::DenseIndex(std::unique_ptr<State> state) : s_(std::move(state)) {}
DenseIndex::DenseIndex(DenseIndex&&) noexcept = default;
DenseIndex& DenseIndex::operator=(DenseIndex&&) noexcept = default;
DenseIndex::~DenseIndex() = default;

const std::filesystem::path& DenseIndex::base() const { return s_->base; }
std::filesystem::path DenseIndex::vector_path() const { return with_extension(s_->base, "tvim"); }
std::filesystem::path DenseIndex::id_map_path() const { return with_extension(s_->base, "idmap.json"); }
std::size_t DenseIndex::len() const {
  std::shared_lock lock(s_->backend_mu);
  return s_->backend->len();
}
std::size_t DenseIndex::mapped() const {
  std::shared_lock lock(s_->maps_mu);
  return s_->id_to_node.size();
}

namespace {

// B's vectors, or a new empty backend when the vector file's metadata
// cannot be read.
std::expected<std::unique_ptr<TurboBackend>, RetrievalError> load_vectors(const std::filesystem::path& base) {
  const auto vectors = with_extension(base, "tvim");
  struct stat st {};
  if (::stat(vectors.c_str(), &st) != 0) return std::make_unique<TurboBackend>(kDenseDim, kDenseBitWidth);
  auto loaded = TurboBackend::load(vectors, kDenseDim);
  if (!loaded) return std::unexpected(RetrievalError::invariant(loaded.error().message()));
  return std::move(*loaded);
}

}  // namespace

std::expected<DenseIndex, RetrievalError> open_dense_index(const std::filesystem::path& base) {
  auto state = std::make_unique<DenseIndex::State>();
  state->base = base;
  auto backend = load_vectors(base);
  if (!backend) return std::unexpected(std::move(backend.error()));
  state->backend = std::move(*backend);
  if (auto text = read_id_map_file(with_extension(base, "idmap.json"))) {
    if (auto members = decode_id_map(*text)) {
      for (auto& [id, node] : *members) {
        state->node_to_id[node] = id;  // a node listed twice: the later member wins
        state->id_to_node[id] = std::move(node);
      }
    }
  }
  return DenseIndex(std::move(state));
}

std::expected<void, RetrievalError> dense_insert(DenseIndex& index, std::string_view node_id,
                                                 std::span<const float> embedding) {
  auto& s = *index.s_;
  if (embedding.size() != kDenseDim) return std::unexpected(RetrievalError::invariant(dim_mismatch("embedding", embedding.size())));
  // Refused before the old vector is removed, so a bad replacement loses nothing.
  if (auto ok = TurboBackend::check_values(embedding, kDenseDim); !ok)
    return std::unexpected(RetrievalError::invariant(ok.error().message()));
  std::uint64_t id;
  {
    std::unique_lock lock(s.maps_mu);
    const std::string node(node_id);
    if (auto it = s.node_to_id.find(node); it != s.node_to_id.end()) {
      id = it->second;
    } else {
      for (std::uint32_t salt = 0;; ++salt) {
        id = node_id_candidate(node, salt);
        auto taken = s.id_to_node.find(id);
        if (taken == s.id_to_node.end() || taken->second == node) break;
      }
    }
    s.node_to_id[node] = id;
    s.id_to_node[id] = node;
  }
  std::unique_lock lock(s.backend_mu);
  (void)s.backend->remove(id);
  const std::uint64_t ids[1] = {id};
  if (auto added = s.backend->add(ids, embedding); !added)
    return std::unexpected(RetrievalError::invariant(added.error().message()));
  s.dirty.store(true);
  return {};
}

std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseIndex& index,
                                                                  std::span<const float> query, std::size_t k) {
  const auto& s = *index.s_;
  if (query.size() != kDenseDim) return std::unexpected(RetrievalError::invariant(dim_mismatch("query", query.size())));
  SearchResult found;
  {
    std::shared_lock lock(s.backend_mu);
    if (s.backend->is_empty()) return std::vector<DenseHit>{};
    found = s.backend->search(query, k);
  }
  std::vector<DenseHit> hits;
  std::shared_lock lock(s.maps_mu);
  for (std::size_t i = 0; i < found.ids.size(); ++i) {
    auto it = s.id_to_node.find(found.ids[i]);
    if (it != s.id_to_node.end()) hits.push_back({it->second, found.scores[i]});
  }
  return hits;
}

std::expected<void, RetrievalError> save_dense_index(DenseIndex& index) {
  auto& s = *index.s_;
  if (!s.dirty.load()) return {};
  if (auto saved = s.backend->save(index.vector_path()); !saved)
    return std::unexpected(RetrievalError::io(IoError{saved.error().code, index.vector_path().string() + ": " + saved.error().text}));
  std::string id_map;
  {
    std::shared_lock lock(s.maps_mu);
    id_map = encode_id_map(s.id_to_node);
  }
  if (auto written = common::write_file_atomic(index.id_map_path(), id_map); !written)
    return std::unexpected(RetrievalError::io(
        IoError{std::error_code(written.error().err, std::generic_category()), written.error().text()}));
  s.dirty.store(false);
  return {};
}

// `ids` ascending and distinct; the node of ids[i] is the bytes of `names`
// from ends[i - 1] (0 for the first) to ends[i].
struct DenseSnapshot::State {
  std::unique_ptr<TurboBackend> backend;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> ends;
  std::string names;
};

namespace {

// The table as entered, one member after another in the map's order, made
// what id_to_node holds after entering each in turn: sorted by id, the last
// entered of an id kept. A map written in id order is that already.
void settle_table(DenseSnapshot::State& t) {
  const std::size_t n = t.ids.size();
  if (std::adjacent_find(t.ids.begin(), t.ids.end(), std::greater_equal<>()) == t.ids.end()) return;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t.ids[a] < t.ids[b]; });
  std::vector<std::uint64_t> ids, ends;
  std::string names;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = order[i];
    if (i + 1 < n && t.ids[order[i + 1]] == t.ids[m]) continue;  // a later one of the same id follows
    const std::uint64_t begin = m == 0 ? 0 : t.ends[m - 1];
    names.append(t.names, begin, t.ends[m] - begin);
    ids.push_back(t.ids[m]);
    ends.push_back(names.size());
  }
  t.ids = std::move(ids);
  t.ends = std::move(ends);
  t.names = std::move(names);
}

void enter(DenseSnapshot::State& t, std::uint64_t id, std::string_view node) {
  t.ids.push_back(id);
  t.names += node;
  t.ends.push_back(t.names.size());
}

void clear_table(DenseSnapshot::State& t) {
  t.ids.clear();
  t.ends.clear();
  t.names.clear();
}

// An id map without a backslash (so every string is its own bytes), read
// by simdjson, which checks the grammar and UTF-8 of the whole text many
// times faster than nlohmann's parser reads a map of a million members.
// False, with the table left empty, for a text it refuses and for names
// with leading zeros: read_parsed_table then decides.
bool read_plain_table(const std::string& text, DenseSnapshot::State& t) {
  if (text.find('\\') != std::string::npos) return false;
  // A parser of its own, so the buffers sized for this text go with it.
  simdjson::dom::parser parser;
  simdjson::dom::object members;
  if (parser.parse(text).get(members)) return false;
  // The ids and the checks first, so the names are filled without regrowing.
  t.ids.reserve(members.size());
  std::size_t bytes = 0;
  for (auto member : members) {
    const auto id = id_of_name(member.key);
    std::string_view node;
    if (!id || is_padded(member.key) || member.value.get_string().get(node)) {
      t.ids.clear();
      return false;
    }
    t.ids.push_back(*id);
    bytes += node.size();
  }
  t.ends.reserve(t.ids.size());
  t.names.reserve(bytes);
  for (auto member : members) {
    t.names += member.value.get_string().value_unsafe();
    t.ends.push_back(t.names.size());
  }
  return true;
}

// The same through nlohmann's parser, as decode_id_map reads it. Names with
// leading zeros are members of their own beside the plain name of the same
// number, placed where decode_id_map places them; without them the last
// value of each id is the one kept, as in the table.
bool read_parsed_table(const std::string& text, DenseSnapshot::State& t) {
  bool padded = false;
  const bool ok = read_id_map_members(text, [&](std::uint64_t id, std::string_view zeros, std::string& value) {
    if (!zeros.empty()) {
      padded = true;
      return false;
    }
    enter(t, id, value);
    return true;
  });
  if (ok) return true;
  clear_table(t);
  if (!padded) return false;
  auto members = decode_id_map(text);
  if (!members) return false;
  for (const auto& [id, node] : *members) enter(t, id, node);
  return true;
}

// The id map text as the table; an empty table when it is not an id map.
void read_table(const std::string& text, DenseSnapshot::State& t) {
  if (!read_plain_table(text, t) && !read_parsed_table(text, t)) return;
  settle_table(t);
  t.ids.shrink_to_fit();
  t.ends.shrink_to_fit();
  t.names.shrink_to_fit();
}

}  // namespace

DenseSnapshot::DenseSnapshot(std::unique_ptr<State> state) : s_(std::move(state)) {}
DenseSnapshot::DenseSnapshot(DenseSnapshot&&) noexcept = default;
DenseSnapshot& DenseSnapshot::operator=(DenseSnapshot&&) noexcept = default;
DenseSnapshot::~DenseSnapshot() = default;

std::size_t DenseSnapshot::len() const { return s_->backend->len(); }
std::size_t DenseSnapshot::mapped() const { return s_->ids.size(); }

std::size_t DenseSnapshot::bytes() const {
  // A vector's codes, scale and id, and its share of the id -> slot table
  // (16-byte entries, at most half full).
  const std::size_t per_vector = kDenseDim * s_->backend->bit_width() / 8 + 4 + 8 + 32;
  return sizeof(State) + s_->backend->len() * per_vector + (s_->ids.capacity() + s_->ends.capacity()) * 8 +
         s_->names.capacity();
}

std::optional<std::string_view> DenseSnapshot::node_of(std::uint64_t id) const {
  const auto& t = *s_;
  const auto at = std::lower_bound(t.ids.begin(), t.ids.end(), id);
  if (at == t.ids.end() || *at != id) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(at - t.ids.begin());
  const std::uint64_t begin = i == 0 ? 0 : t.ends[i - 1];
  return std::string_view(t.names).substr(begin, t.ends[i] - begin);
}

std::expected<DenseSnapshot, RetrievalError> load_dense_snapshot(const std::filesystem::path& base) {
  auto state = std::make_unique<DenseSnapshot::State>();
  // The id map first: its text is gone before the vectors take their room.
  if (auto text = read_id_map_file(with_extension(base, "idmap.json"))) read_table(*text, *state);
  auto backend = load_vectors(base);
  if (!backend) return std::unexpected(std::move(backend.error()));
  state->backend = std::move(*backend);
  return DenseSnapshot(std::move(state));
}

std::expected<std::vector<DenseHit>, RetrievalError> dense_search(const DenseSnapshot& index,
                                                                  std::span<const float> query, std::size_t k) {
  if (query.size() != kDenseDim) return std::unexpected(RetrievalError::invariant(dim_mismatch("query", query.size())));
  const auto& backend = *index.s_->backend;
  if (backend.is_empty()) return std::vector<DenseHit>{};
  const SearchResult found = backend.search(query, k);
  std::vector<DenseHit> hits;
  for (std::size_t i = 0; i < found.ids.size(); ++i)
    if (auto node = index.node_of(found.ids[i])) hits.push_back({std::string(*node), found.scores[i]});
  return hits;
}

}  // namespace velmora::retrieval
