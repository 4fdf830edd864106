/*
 * Opens a safetensors file, validates its header and reads tensors on demand. SafeTensors::open
 * reads the length and the JSON, and parse_tensor turns each entry into a TensorInfo whose offsets
 * are proven to lie inside the data section. After that f32 trusts these offsets, checks type and
 * shape against the caller's wishes, and copies the bytes through read_at. The descriptor belongs
 * to one object at a time and is closed with it.
 */
#include "velmora_ml/bge/safetensors.hpp"

#include "velmora_common/json_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>
#include <nlohmann/json.hpp>

namespace velmora::ml::bge {

// The header length and the float values are copied from disk straight into native variables with
// no byte swapping, so a big-endian build would misread both.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

using nlohmann::json;
using Unexpected = std::unexpected<std::string>;

// One row ties a header's dtype string to its enum value and its bytes per element.
struct DtypeEntry {
  std::string_view name;
  Dtype dtype;
  std::size_t size;
};

// Parsing, dtype_name and dtype_size share this table, so a new dtype needs a row here as well as
// an enum value. The names are string literals and thus null-terminated, which parse_tensor relies
// on when it appends name.data() to a message.
constexpr std::array<DtypeEntry, 15> kDtypes{{
    {"BOOL", Dtype::Bool, 1}, {"U8", Dtype::U8, 1},   {"I8", Dtype::I8, 1},     {"F8_E5M2", Dtype::F8_E5M2, 1},
    {"F8_E4M3", Dtype::F8_E4M3, 1}, {"I16", Dtype::I16, 2}, {"U16", Dtype::U16, 2}, {"F16", Dtype::F16, 2},
    {"BF16", Dtype::BF16, 2}, {"I32", Dtype::I32, 4}, {"U32", Dtype::U32, 4}, {"F32", Dtype::F32, 4},
    {"F64", Dtype::F64, 8},   {"I64", Dtype::I64, 8}, {"U64", Dtype::U64, 8},
}};

std::string shape_text(std::span<const std::size_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Accepts an entry only if its byte span equals element count times element size. For F32 with
// shape [2, 3] that is 6 * 4 = 24 bytes, so offsets [8, 32] pass and [8, 30] fail.
std::expected<TensorInfo, std::string> parse_tensor(const std::string& name, const json& v, std::size_t data_len) {
  auto bad = [&](const std::string& what) { return Unexpected("tensor " + name + ": " + what); };
  if (!v.is_object()) return bad("entry is not an object");
  auto dt = v.find("dtype");
  auto sh = v.find("shape");
  auto off = v.find("data_offsets");
  if (dt == v.end() || !dt->is_string()) return bad("missing dtype");
  if (sh == v.end() || !sh->is_array()) return bad("missing shape");
  if (off == v.end() || !off->is_array() || off->size() != 2) return bad("data_offsets is not [begin, end]");
  TensorInfo t;
  const DtypeEntry* entry = nullptr;
  for (const DtypeEntry& e : kDtypes)
    if (e.name == dt->get_ref<const std::string&>()) entry = &e;
  if (entry == nullptr) return bad("unknown dtype " + dt->get<std::string>());
  t.dtype = entry->dtype;
  // Starting at one makes an empty shape a scalar with one element.
  std::size_t count = 1;
  for (const json& d : *sh) {
    if (!d.is_number_unsigned()) return bad("shape holds something other than a size");
    std::uint64_t n = d.get<std::uint64_t>();
    // Dividing first detects a product that would wrap, and the zero test avoids division by zero.
    // A zero dimension makes the count zero, so the tensor must span no bytes.
    if (n != 0 && count > SIZE_MAX / n) return bad("shape overflows");
    count *= n;
    t.shape.push_back(n);
  }
  if (count > SIZE_MAX / entry->size) return bad("shape overflows");
  for (const json& o : *off)
    if (!o.is_number_unsigned()) return bad("data_offsets holds something other than an offset");
  std::uint64_t begin = (*off)[0].get<std::uint64_t>(), end = (*off)[1].get<std::uint64_t>();
  // Checking begin > end first matters: the unsigned subtraction below would otherwise wrap.
  if (begin > end || end > data_len)
    return bad("data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) + "] lie outside the " +
               std::to_string(data_len) + " data bytes");
  if (end - begin != count * entry->size)
    return bad("data_offsets span " + std::to_string(end - begin) + " bytes but shape " + shape_text(t.shape) +
               " of " + entry->name.data() + " needs " + std::to_string(count * entry->size));
  t.begin = begin;
  t.end = end;
  return t;
}

}  // namespace

std::string_view dtype_name(Dtype d) {
  for (const DtypeEntry& e : kDtypes)
    if (e.dtype == d) return e.name;
  return "?";
}

std::size_t dtype_size(Dtype d) {
  for (const DtypeEntry& e : kDtypes)
    if (e.dtype == d) return e.size;
  return 0;
}

namespace {

// Reads exactly `n` bytes at `offset`; the error says what went wrong.
std::expected<void, std::string> read_at(int fd, const std::string& path, std::uint64_t offset, void* into,
                                         std::size_t n) {
  auto* p = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < n) {
    // pread takes its own offset and leaves the descriptor's file position alone, so several
    // threads can read through one descriptor. It may return fewer bytes than asked, hence the
    // loop.
    const ssize_t got = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal interrupted the call before it read anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return Unexpected(path + ": read: " + std::strerror(errno));
    }
    // Zero means end of file; without this exit the loop would never finish.
    if (got == 0)
      return Unexpected(path + ": the file ends at byte " + std::to_string(offset + done) + ", short of the " +
                        std::to_string(offset + n) + " bytes it held when opened (it changed while it was read)");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

// The descriptor is stored in st_file at once, so each early return below closes it through the
// destructor.
std::expected<SafeTensors, std::string> SafeTensors::open(const std::filesystem::path& path) {
  SafeTensors st_file;
  st_file.path_ = path.string();
  st_file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (st_file.fd_ < 0) return Unexpected(path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(st_file.fd_, &st) != 0) return Unexpected(path.string() + ": " + std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // This also keeps the later size - 8 from wrapping.
  if (size < 8) return Unexpected("file is " + std::to_string(size) + " bytes, too short for a header");

  std::uint64_t header_len = 0;
  if (auto r = read_at(st_file.fd_, st_file.path_, 0, &header_len, 8); !r) return Unexpected(r.error());
  // Both limits are tested before the header buffer is allocated, so a corrupt length cannot cause
  // a huge allocation.
  if (header_len > kMaxHeaderBytes) return Unexpected("header length " + std::to_string(header_len) + " is too large");
  if (header_len > size - 8)
    return Unexpected("header length " + std::to_string(header_len) + " runs past the end of the " +
                      std::to_string(size) + "-byte file");
  std::string header(static_cast<std::size_t>(header_len), '\0');
  if (auto r = read_at(st_file.fd_, st_file.path_, 8, header.data(), header.size()); !r) return Unexpected(r.error());
  auto read = common::read_json(header);
  if (!read) return Unexpected("header is not valid JSON");
  const json& doc = *read;
  if (!doc.is_object()) return Unexpected("header is not a JSON object");
  // With a 1000-byte file and a 100-byte header, data starts at byte 108 and holds 892 bytes.
  st_file.data_at_ = 8 + header_len;
  const auto data_len = static_cast<std::size_t>(size - 8 - header_len);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it->is_object()) return Unexpected("__metadata__ is not an object");
      continue;
    }
    auto t = parse_tensor(it.key(), it.value(), data_len);
    if (!t) return Unexpected(t.error());
    st_file.tensors_.emplace(it.key(), std::move(*t));
  }
  return st_file;
}

// The source is left with -1, so only the new object closes the descriptor.
SafeTensors::SafeTensors(SafeTensors&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      data_at_(o.data_at_),
      tensors_(std::move(o.tensors_)) {}

SafeTensors& SafeTensors::operator=(SafeTensors&& o) noexcept {
  // Without this test, self-assignment would close the descriptor the object still needs.
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    data_at_ = o.data_at_;
    tensors_ = std::move(o.tensors_);
  }
  return *this;
}

SafeTensors::~SafeTensors() { release(); }

// Resetting to -1 makes a second call harmless.
void SafeTensors::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The map's transparent comparator allows lookup by string_view without building a string. The
// pointer stays valid until the object is assigned to or destroyed.
const TensorInfo* SafeTensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::expected<std::vector<float>, std::string> SafeTensors::f32(std::string_view name,
                                                                std::span<const std::size_t> shape) const {
  const TensorInfo* t = find(name);
  if (t == nullptr) return Unexpected("missing tensor " + std::string(name));
  if (t->dtype != Dtype::F32)
    return Unexpected("tensor " + std::string(name) + " is " + std::string(dtype_name(t->dtype)) + ", expected F32");
  // Rank counts too: [2, 3] and [6] cover the same bytes but do not match.
  if (!std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end()))
    return Unexpected("tensor " + std::string(name) + " has shape " + shape_text(t->shape) + ", expected " +
                      shape_text(shape));
  // The division is exact, since parse_tensor tied the span to the element count. Copying into a
  // vector also means the tensor's offset in the file needs no alignment.
  std::vector<float> values((t->end - t->begin) / sizeof(float));
  if (auto r = read_at(fd_, path_, data_at_ + t->begin, values.data(), values.size() * sizeof(float)); !r)
    return Unexpected("tensor " + std::string(name) + ": " + r.error());
  return values;
}

}  // namespace velmora::ml::bge
