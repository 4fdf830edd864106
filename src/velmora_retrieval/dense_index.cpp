#include "velmora_retrieval/dense_index.hpp"

#include "velmora_common/json_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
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
    // Sized by the file itself, so the read is bounded by what is on disk.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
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

// The id map's one shape read as the parser's events, straight into its
// members: one object whose names are u64 decimals and whose values are
// strings; any other event refuses the text. A name given twice keeps its
// first place and its last value, as reading it as an ordered object would.
class IdMapReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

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
    std::uint64_t id = 0;
    const char* end = name.data() + name.size();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return false;
    if (auto r = std::from_chars(name.data(), end, id); r.ec != std::errc{} || r.ptr != end) return false;
    // Names are told apart by their text: "7" and "07" are two members.
    const bool plain = name.size() == 1 || name[0] != '0';
    const std::size_t next = members_.size();
    slot_ = plain ? plain_at_.try_emplace(id, next).first->second : padded_at_.try_emplace(name, next).first->second;
    if (slot_ == next) members_.emplace_back(id, std::string());
    return true;
  }
  bool string(string_t& value) {
    members_[slot_].second = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<std::pair<std::uint64_t, std::string>> take() { return std::move(members_); }

 private:
  int depth_ = 0;
  std::size_t slot_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> members_;
  std::unordered_map<std::uint64_t, std::size_t> plain_at_;
  std::unordered_map<std::string, std::size_t> padded_at_;
};

}  // namespace

std::optional<std::vector<std::pair<std::uint64_t, std::string>>> decode_id_map(std::string_view text) {
  // The reader's rules first (no NUL byte, UTF-8 throughout, nesting within
  // bounds), then one pass of the parser with nothing built but the members.
  if (!common::check_json_bounds(text)) return std::nullopt;
  IdMapReader reader;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.take();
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

std::expected<DenseIndex, RetrievalError> open_dense_index(const std::filesystem::path& base) {
  auto state = std::make_unique<DenseIndex::State>();
  state->base = base;
  const auto vectors = with_extension(base, "tvim");
  struct stat st {};
  if (::stat(vectors.c_str(), &st) != 0) {
    state->backend = std::make_unique<TurboBackend>(kDenseDim, kDenseBitWidth);
  } else {
    auto loaded = TurboBackend::load(vectors, kDenseDim);
    if (!loaded) return std::unexpected(RetrievalError::invariant(loaded.error().message()));
    state->backend = std::move(*loaded);
  }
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

}  // namespace velmora::retrieval
