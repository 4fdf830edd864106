// The `.tvim` vector file. All integers and floats little-endian, no padding:
//   "TVIM" u8 version u8 bit_width u32 dim u32 n
//   codes    n * (dim / 8 * bit_width) bytes, slot after slot
//   scales   n * f32
//   n_calib  u32, 0 or dim                       (version 3 only)
//   shift    n_calib * f32, scale_tq n_calib * f32 (version 3 only)
//   ids      n * u64, in slot order
// Version 3 is written; 2 and 3 are read. Bytes after the ids are ignored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_retrieval/internal/scan_kernels.hpp"
#include "velmora_retrieval/internal/tvim_index.hpp"

namespace velmora::retrieval::internal {
namespace {

using common::CpuPool;

// Large enough that a 100k-vector file takes some twenty write calls, not
// thousands: on a journalling file system each call costs more than its copy.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Written data is handed to the disk every this many bytes, so most of it is
// already there when the closing fsync waits.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{4} << 20;
constexpr std::uint8_t kWriteVersion = 3;

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void bytes(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (len >= kBufferBytes) {
      // Large blocks go out straight from the caller's memory.
      flush();
      put(p, len);
      return;
    }
    while (len > 0 && err_ == 0) {
      std::size_t take = std::min(len, kBufferBytes - used_);
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      len -= take;
      if (used_ == kBufferBytes) flush();
    }
  }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u32(std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    bytes(b, 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
    bytes(b, 8);
  }
  void f32s(std::span<const float> v) {
    if constexpr (std::endian::native == std::endian::little) {
      bytes(v.data(), v.size_bytes());
    } else {
      for (float f : v) u32(std::bit_cast<std::uint32_t>(f));
    }
  }
  void u64s(std::span<const std::uint64_t> v) {
    if constexpr (std::endian::native == std::endian::little) {
      bytes(v.data(), v.size_bytes());
    } else {
      for (std::uint64_t x : v) u64(x);
    }
  }
  // Room for `len` (at most kBufferBytes) bytes in the buffer, to be filled
  // in place and then passed to `commit`.
  std::uint8_t* space(std::size_t len) {
    if (kBufferBytes - used_ < len) flush();
    return buf_ + used_;
  }
  void commit(std::size_t len) {
    used_ += len;
    if (used_ == kBufferBytes) flush();
  }
  // Writes `len` bytes from `p` after what is buffered.
  void direct(const std::uint8_t* p, std::size_t len) {
    flush();
    put(p, len);
  }
  // Flushes what is buffered; the first errno of any write, or 0.
  int finish() {
    flush();
    return err_;
  }

 private:
  void flush() {
    put(buf_, used_);
    used_ = 0;
  }
  void put(const std::uint8_t* p, std::size_t len) {
    std::size_t done = 0;
    while (done < len && err_ == 0) {
      ssize_t n = ::write(fd_, p + done, len - done);
      if (n < 0) {
        if (errno != EINTR) err_ = errno;
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += done;
    if (err_ == 0 && written_ - handed_ >= kWritebackBytes) {
      // Only a hint: a failure here shows again in the fsync.
      (void)::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_),
                              SYNC_FILE_RANGE_WRITE);
      handed_ = written_;
    }
  }
  int fd_;
  int err_ = 0;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0, handed_ = 0;
  std::uint8_t buf_[kBufferBytes];
};

class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // Fails with end-of-file unless `len` more bytes exist, before anything is read.
  [[nodiscard]] std::expected<void, IoError> need(std::uint64_t len) const {
    std::uint64_t total;
    const bool overflow = __builtin_add_overflow(consumed_, len, &total);
    if (overflow || total > size_) return std::unexpected(truncated(overflow ? UINT64_MAX : total));
    return {};
  }
  [[nodiscard]] IoError truncated(std::uint64_t needed) const {
    return IoError::unexpected_eof("truncated .tvim file: needs at least " + std::to_string(needed) +
                                   " bytes, has " + std::to_string(size_));
  }
  [[nodiscard]] std::expected<void, IoError> bytes(void* dst, std::size_t len) {
    if (auto ok = need(len); !ok) return ok;
    auto* p = static_cast<std::uint8_t*>(dst);
    while (len > 0) {
      if (pos_ == end_ && len >= kBufferBytes) {
        // Long runs go straight into the caller's memory.
        ssize_t n = ::read(fd_, p, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(truncated(consumed_ + len));
        p += n;
        len -= static_cast<std::size_t>(n);
        consumed_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (pos_ == end_) {
        ssize_t n = ::read(fd_, buf_, kBufferBytes);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(truncated(consumed_ + len));  // the file shrank under us
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      std::size_t take = std::min(len, end_ - pos_);
      std::memcpy(p, buf_ + pos_, take);
      pos_ += take;
      p += take;
      len -= take;
      consumed_ += take;
    }
    return {};
  }
  [[nodiscard]] std::expected<std::uint32_t, IoError> u32() {
    std::uint8_t b[4];
    if (auto ok = bytes(b, 4); !ok) return std::unexpected(ok.error());
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  }
  [[nodiscard]] std::expected<void, IoError> f32s(std::vector<float>& out, std::size_t n) {
    out.resize(n);
    if (auto ok = bytes(out.data(), n * 4); !ok) return ok;
    if constexpr (std::endian::native != std::endian::little)
      for (float& f : out) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
    return {};
  }
  [[nodiscard]] std::expected<void, IoError> u64s(std::vector<std::uint64_t>& out, std::size_t n) {
    out.resize(n);
    if (auto ok = bytes(out.data(), n * 8); !ok) return ok;
    if constexpr (std::endian::native != std::endian::little)
      for (std::uint64_t& v : out) v = std::byteswap(v);
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t consumed_ = 0;
  std::size_t pos_ = 0, end_ = 0;
  std::uint8_t buf_[kBufferBytes];
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sum of the parts, or UINT64_MAX when it does not fit.
std::uint64_t checked_total(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (std::uint64_t p : parts)
    if (__builtin_add_overflow(total, p, &total)) return UINT64_MAX;
  return total;
}

}  // namespace

std::expected<TvimIndex, IoError> TvimIndex::read(const std::filesystem::path& path, std::uint32_t want_dim,
                                                  std::stop_token stop) {
  // A million vectors take most of a second; the stop is looked at between
  // runs of blocks and stretches of ids, a few milliseconds apart.
  const auto stopped = [] {
    return std::unexpected(IoError{std::make_error_code(std::errc::operation_canceled), "loading the vectors stopped"});
  };
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Only a regular file has a length to check the header against.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::invalid_data("not a regular file"));
  auto reader = std::make_unique<Reader>(file.fd, static_cast<std::uint64_t>(st.st_size));
  Reader& r = *reader;

  char magic[4];
  if (auto ok = r.bytes(magic, 4); !ok) return std::unexpected(ok.error());
  if (std::memcmp(magic, "TVIM", 4) != 0) return std::unexpected(IoError::invalid_data("not a TVIM file: wrong magic"));
  std::uint8_t head[2];
  if (auto ok = r.bytes(head, 1); !ok) return std::unexpected(ok.error());
  const std::uint8_t version = head[0];
  if (version == 1)
    return std::unexpected(IoError::invalid_data(
        "unsupported .tvim format version 1: its per-vector scale held the vector's length, which is "
        "incompatible with the current meaning (a length-renormalisation correction); rebuild the index "
        "from the source vectors, as no in-place migration exists"));
  if (version != 2 && version != 3)
    return std::unexpected(IoError::invalid_data("unsupported .tvim format version: " + std::to_string(version) +
                                                 " (this build supports versions 2 and " +
                                                 std::to_string(kWriteVersion) + ")"));
  if (auto ok = r.bytes(head + 1, 1); !ok) return std::unexpected(ok.error());
  const std::uint8_t bits = head[1];
  auto dim = r.u32();
  if (!dim) return std::unexpected(dim.error());
  auto n = r.u32();
  if (!n) return std::unexpected(n.error());
  if (bits < 1 || bits > 8)
    return std::unexpected(IoError::invalid_data("invalid .tvim bit width " + std::to_string(bits) + ": must be 1 to 8"));
  if (*dim == 0 || *dim % 8 != 0)
    return std::unexpected(
        IoError::invalid_data("invalid .tvim dim " + std::to_string(*dim) + ": must be a positive multiple of 8"));
  if (want_dim != 0 && *dim != want_dim)
    return std::unexpected(IoError::invalid_data("invalid .tvim dim " + std::to_string(*dim) + ": this index holds " +
                                                 std::to_string(want_dim)));

  // Everything the header promises must be in the file before any of it is
  // allocated: a damaged or hostile header is an error, not a huge allocation.
  const std::uint64_t count = *n;
  const std::uint64_t sb = slot_bytes(*dim, bits);
  const std::uint64_t codes_bytes = count * sb;  // < 2^32 * 2^32
  const std::uint64_t ids_bytes = count * 8;
  if (auto ok = r.need(checked_total({codes_bytes, count * 4, version == 3 ? 4u : 0u, ids_bytes})); !ok)
    return std::unexpected(ok.error());

  TvimIndex index(*dim, bits);
  index.resize_codes(count);
  if (count != 0 && bits != 4) {
    // Other widths keep the file's layout: one read.
    if (auto ok = r.bytes(index.code_bytes_at(0), codes_bytes); !ok) return std::unexpected(ok.error());
  } else if (count != 0) {
    // The file's codes of 16 slots fill exactly one block, so runs of whole
    // blocks are read straight into the blocks they fill and turned there:
    // the pool turns one run while one of its chunks reads the next.
    const std::uint64_t n_blocks = (count + kBlockLanes - 1) / kBlockLanes;
    const std::uint64_t run_blocks = std::max<std::uint64_t>(1, kBufferBytes / (sb * kBlockLanes));
    auto read_run = [&](std::uint64_t b0) {
      const std::uint64_t first = b0 * kBlockLanes;
      const std::uint64_t slots = std::min(count - first, run_blocks * kBlockLanes);
      return r.bytes(index.code_bytes_at(first), slots * sb);
    };
    auto turn = [&](std::uint64_t b0, std::uint64_t b1) {
      for (std::uint64_t b = b0; b < b1; ++b)
        index.block_from_file_layout(b, std::min<std::uint64_t>(kBlockLanes, count - b * kBlockLanes));
    };
    std::expected<void, IoError> next = read_run(0);
    if (!next) return std::unexpected(next.error());
    constexpr std::uint64_t kChunkBlocks = 32;
    CpuPool& pool = CpuPool::shared();
    for (std::uint64_t b0 = 0; b0 < n_blocks; b0 += run_blocks) {
      const std::uint64_t b1 = std::min(n_blocks, b0 + run_blocks);
      const bool more = b1 < n_blocks;
      if (b1 - b0 >= 4 * kChunkBlocks && pool.concurrency() > 1) {
        pool.parallel_for(1 + (b1 - b0 + kChunkBlocks - 1) / kChunkBlocks, 0, [&](std::size_t c, std::size_t) {
          if (c == 0) {
            if (more) next = read_run(b1);
            return;
          }
          const std::uint64_t from = b0 + (c - 1) * kChunkBlocks;
          turn(from, std::min(b1, from + kChunkBlocks));
        });
      } else {
        turn(b0, b1);
        if (more) next = read_run(b1);
      }
      if (!next) return std::unexpected(next.error());
      if (stop.stop_requested()) return stopped();
    }
  }
  if (stop.stop_requested()) return stopped();
  if (auto ok = r.f32s(index.scales_, count); !ok) return std::unexpected(ok.error());
  if (version == 3) {
    auto n_calib = r.u32();
    if (!n_calib) return std::unexpected(n_calib.error());
    if (*n_calib != 0 && *n_calib != *dim)
      return std::unexpected(IoError::invalid_data("invalid TQ+ n_calib " + std::to_string(*n_calib) +
                                                   ": must be 0 or equal to dim " + std::to_string(*dim)));
    if (auto ok = r.need(checked_total({std::uint64_t{*n_calib} * 8, ids_bytes})); !ok)
      return std::unexpected(ok.error());
    std::vector<float> shift, scale;
    if (auto ok = r.f32s(shift, *n_calib); !ok) return std::unexpected(ok.error());
    if (auto ok = r.f32s(scale, *n_calib); !ok) return std::unexpected(ok.error());
    index.set_calibration(std::move(shift), std::move(scale));
  }
  if (auto ok = r.u64s(index.ids_, count); !ok) return std::unexpected(ok.error());
  index.map_.reserve(count);
  for (std::uint64_t s = 0; s < count; ++s) {
    if ((s & 0xffff) == 0 && stop.stop_requested()) return stopped();
    if (!index.map_.insert(index.ids_[s], static_cast<std::uint32_t>(s)))
      return std::unexpected(IoError::invalid_data("duplicate ids in .tvim file"));
  }
  return index;
}

std::expected<void, IoError> TvimIndex::write(const std::filesystem::path& path) const {
  // Locked while it is written, so a start's sweep tells it from the
  // temporary of a killed save.
  auto out = common::AtomicFile::create(path);
  if (!out) return std::unexpected(IoError::from_errno(out.error().err));
  if (auto written = write_to(out->fd()); !written) return written;  // `out` removes the temporary
  if (auto replaced = out->commit(); !replaced) return std::unexpected(IoError::from_errno(replaced.error().err));
  return {};
}

std::expected<void, IoError> TvimIndex::write_to(int fd) const {
  auto w = std::make_unique<Writer>(fd);
  w->bytes("TVIM", 4);
  w->u8(kWriteVersion);
  w->u8(bits_);
  w->u32(dim_);
  w->u32(static_cast<std::uint32_t>(ids_.size()));
  // Codes go out in runs of whole blocks of slots, turned back into the file
  // layout into one of two run buffers while the other is being written: the
  // turn of a run is split over the pool, and one of its chunks writes the
  // run before it.
  const std::size_t sb = slot_bytes(dim_, bits_);
  const std::size_t run_slots = std::max<std::size_t>(1, kBufferBytes / sb / kBlockLanes) * kBlockLanes;
  if (run_slots * sb > kBufferBytes) {
    // A slot wider than the buffer (a huge dimension): one slot at a time.
    std::vector<std::uint8_t> slot(ids_.empty() ? 0 : sb);
    for (std::size_t s = 0; s < ids_.size(); ++s) {
      codes_in_file_layout(s, 1, slot.data());
      w->bytes(slot.data(), sb);
    }
  } else if (!ids_.empty()) {
    const std::size_t run_bytes = std::min(run_slots, ids_.size()) * sb;
    std::unique_ptr<std::uint8_t[]> runs(new std::uint8_t[2 * run_bytes]);
    std::uint8_t* ready = nullptr;  // the turned run not yet written
    std::size_t ready_len = 0;
    constexpr std::size_t kChunkSlots = 32 * kBlockLanes;
    CpuPool& pool = CpuPool::shared();
    for (std::size_t first = 0, r = 0; first < ids_.size(); first += run_slots, ++r) {
      const std::size_t count = std::min(run_slots, ids_.size() - first);
      std::uint8_t* dst = runs.get() + (r % 2) * run_bytes;
      if (count >= 4 * kChunkSlots && pool.concurrency() > 1) {
        pool.parallel_for(1 + (count + kChunkSlots - 1) / kChunkSlots, 0, [&](std::size_t c, std::size_t) {
          if (c == 0) {
            if (ready_len != 0) w->direct(ready, ready_len);
            return;
          }
          const std::size_t from = (c - 1) * kChunkSlots;
          codes_in_file_layout(first + from, std::min(kChunkSlots, count - from), dst + from * sb);
        });
      } else {
        if (ready_len != 0) w->direct(ready, ready_len);
        codes_in_file_layout(first, count, dst);
      }
      ready = dst;
      ready_len = count * sb;
    }
    w->direct(ready, ready_len);
  }
  w->f32s(scales_);
  w->u32(static_cast<std::uint32_t>(shift_.size()));
  w->f32s(shift_);
  w->f32s(scale_tq_);
  w->u64s(ids_);
  if (int err = w->finish(); err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

}  // namespace velmora::retrieval::internal
