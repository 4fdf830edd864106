/*
 * Keeps coded vectors in numbered slots and answers top-k queries by scoring those slots in blocks
 * of 16. The codes, scales_ and ids_ run parallel by slot and map_ leads from an id back to its
 * slot, so adding and removing must keep all four in step. Codes of width 4 sit interleaved in
 * blocks_ for the scan kernel, other widths slot after slot in packed_, and put_codes and
 * get_codes hide the difference. A search turns an allowlist into a bit mask over slots, prepares
 * the query, and has top_k spread scan_blocks over the pool and merge the heaps.
 */
#include "velmora_retrieval/internal/tvim_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "velmora_common/cpu_pool.hpp"
#include "velmora_retrieval/internal/float_text.hpp"
#include "velmora_retrieval/internal/scan_kernels.hpp"

namespace velmora::retrieval::internal {
namespace {

using common::CpuPool;

// Below this many blocks to score one thread scans faster than the pool.
constexpr std::size_t kParallelBlocks = 512;
// Floor for a chunk in top_k, so that many threads do not cut a modest scan into tiny pieces: 512
// blocks make at most 8 chunks.
constexpr std::size_t kMinChunkBlocks = 64;
// Blocks scored per kernel call (scores stay in L1).
constexpr std::size_t kBatchBlocks = 32;
// Vectors encoded per pool chunk, and the batch size from which add uses the pool.
constexpr std::size_t kEncodeChunk = 32;
constexpr std::size_t kParallelEncode = 128;
// Ceiling that add and add_stored put on the vector count, so slot numbers and the count in the
// file header fit in 32 bits.
constexpr std::size_t kMaxSlots = 0xFFFFFFFEu;

struct Cand {
  float score;
  std::uint32_t slot;
};

// Total order of results: higher score first, then the earlier slot.
inline bool better(const Cand& a, const Cand& b) {
  // Needs scores without NaN, which TopK::offer replaces, or this would be no valid ordering for
  // the heap and the sort. The slot settles equal scores, so the result does not depend on which
  // thread scanned what.
  return a.score > b.score || (a.score == b.score && a.slot < b.slot);
}

// Keeps the best cap_ candidates. The standard heap functions put the element that sorts last at
// the front, which under `better` is the worst one. With a cap of 2 and offers 0.5, 0.9, 0.7, the
// gate becomes 0.5 when the heap fills, then 0.7 replaces 0.5 and the gate rises to 0.7.
class TopK {
 public:
  // cap must be at least 1, since offer looks at the front of a full heap; search returns early
  // when nothing can be kept.
  explicit TopK(std::size_t cap) : cap_(cap) { heap_.reserve(cap); }
  // Scores below the gate cannot enter.
  [[nodiscard]] float gate() const { return gate_; }
  void offer(float score, std::uint32_t slot) {
    // A NaN ranks with the lowest scores but can still fill a free place.
    if (std::isnan(score)) score = -std::numeric_limits<float>::infinity();
    Cand c{score, slot};
    if (heap_.size() < cap_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else {
      if (!better(c, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
    // Until the heap is full the gate stays at minus infinity, so that no candidate is turned away
    // early.
    if (heap_.size() == cap_) gate_ = heap_.front().score;
  }
  [[nodiscard]] const std::vector<Cand>& items() const { return heap_; }

 private:
  std::size_t cap_;
  std::vector<Cand> heap_;  // worst candidate on top
  float gate_ = -std::numeric_limits<float>::infinity();
};

// The 16 mask bits of block b, four blocks to a word. Block 6 is word 1 shifted by 32, that is
// slots 96 to 111.
inline unsigned block_mask(const std::uint64_t* mask, std::size_t b) {
  return static_cast<unsigned>(mask[b / 4] >> (16 * (b % 4))) & 0xFFFFu;
}

// Scores blocks [b_begin, b_end) into `heap`; `score(b0, nb, out)` writes
// 16 scores per block for the slots below n. With `mask`, only its slots count.
template <class Score>
void scan_blocks(std::size_t b_begin, std::size_t b_end, std::size_t n, const std::uint64_t* mask, TopK& heap,
                 Score& score) {
  float buf[kBlockLanes * kBatchBlocks];
  std::size_t b = b_begin;
  while (b < b_end) {
    std::size_t e;
    // Blocks without an allowed slot are skipped, then neighbours that have one are gathered into
    // a single call. If blocks 3, 4 and 6 are marked, the calls cover [3, 5) and [6, 7).
    if (mask) {
      while (b < b_end && block_mask(mask, b) == 0) ++b;
      if (b == b_end) break;
      e = b;
      while (e < b_end && e - b < kBatchBlocks && block_mask(mask, e) != 0) ++e;
    } else {
      e = std::min(b_end, b + kBatchBlocks);
    }
    score(b, e - b, buf);
    const std::size_t first = b * kBlockLanes;
    // The last block may be partly filled: with n = 20, block 1 starts at slot 16 and has 4 scores
    // to read. The rest of buf is not set.
    const std::size_t count = std::min((e - b) * kBlockLanes, n - first);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = first + i;
      // Blocks are scored whole, so slots outside the allowlist have to be dropped here.
      if (mask && !(mask[slot / 64] >> (slot % 64) & 1u)) continue;
      // Written as a negated comparison so that NaN and scores equal to the gate still reach
      // offer, which decides ties by slot.
      if (!(buf[i] < heap.gate())) heap.offer(buf[i], static_cast<std::uint32_t>(slot));
    }
    b = e;
  }
}

// `candidates` bounds the blocks a masked scan scores.
template <class Score>
std::vector<Cand> top_k(std::size_t n, std::size_t kk, const std::uint64_t* mask, std::size_t candidates,
                        Score& score) {
  const std::size_t n_blocks = (n + kBlockLanes - 1) / kBlockLanes;
  // Each candidate touches at most one block, so ten allowed ids cost at most ten blocks however
  // large the index is, and stay on one thread.
  const std::size_t work = mask ? std::min(n_blocks, candidates) : n_blocks;
  CpuPool& pool = CpuPool::shared();
  const std::size_t parts = pool.concurrency();
  std::vector<TopK> heaps;
  if (work < kParallelBlocks || parts == 1) {
    heaps.emplace_back(kk);
    scan_blocks(0, n_blocks, n, mask, heaps[0], score);
  } else {
    // Aims at four chunks per thread, so that a slow thread holds up little work. For 6250 blocks
    // and 8 threads a chunk is 196 blocks, which makes 32 chunks.
    const std::size_t chunk = std::max(kMinChunkBlocks, (n_blocks + parts * 4 - 1) / (parts * 4));
    const std::size_t chunks = (n_blocks + chunk - 1) / chunk;
    // One heap for each participant number p, so scanning takes no lock. A heap gathers candidates
    // from whichever chunks its participant gets.
    heaps.assign(parts, TopK(kk));
    pool.parallel_for(chunks, 0, [&](std::size_t c, std::size_t p) {
      scan_blocks(c * chunk, std::min(n_blocks, (c + 1) * chunk), n, mask, heaps[p], score);
    });
  }
  // A slot among the best kk overall is also among the best kk of its own heap, so joining the
  // heaps, sorting and cutting loses nothing.
  std::vector<Cand> all;
  for (const auto& h : heaps) all.insert(all.end(), h.items().begin(), h.items().end());
  std::sort(all.begin(), all.end(), better);
  if (all.size() > kk) all.resize(kk);
  return all;
}

std::string add_message(const std::string& text) { return std::string(kIndexName) + " add: " + text; }

#ifdef __SSE2__
// The 4 x 4 matrix of 4-byte words whose rows start `in_stride` bytes apart
// at `in`, written transposed as rows `out_stride` bytes apart at `out`:
// the block layout's lanes to a slot's code bytes and back.
void transpose_words_4x4(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out, std::size_t out_stride) {
  // Unaligned loads and stores, because the pieces start at multiples of 4 bytes and not of 16.
  auto row = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * in_stride)); };
  const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // Words of two rows are interleaved first: t0 is r0[0], r1[0], r0[1], r1[1] and t2 the same for
  // r2 and r3. Joining their low halves then gives column 0, their high halves column 1.
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
  auto put = [&](std::size_t k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * out_stride), v); };
  put(0, _mm_unpacklo_epi64(t0, t2));
  put(1, _mm_unpackhi_epi64(t0, t2));
  put(2, _mm_unpacklo_epi64(t1, t3));
  put(3, _mm_unpackhi_epi64(t1, t3));
}
#endif

}  // namespace

// Reports the earliest bad value in input order, whichever chunk finished first, because the runs
// are walked by number afterwards. dim must not be zero: it turns the flat index into a position,
// so index 21 with dim 8 is vector 2, coord 5.
std::expected<void, TurboError> check_values(std::span<const float> floats, std::size_t dim) {
  // Whole runs are first checked branch-free (the magnitude bits of a float are
  // at least those of 1e16 exactly when it is non-finite or that large); only a
  // run with a bad value is walked for the first one. Long batches split the
  // runs over the pool: this pass reads every float once more than coding does.
  constexpr std::size_t kRun = 4096;
  const std::uint32_t limit = std::bit_cast<std::uint32_t>(1e16f);
  const std::size_t runs = (floats.size() + kRun - 1) / kRun;
  // Bytes and not vector<bool>, whose packed bits could not be written from several threads at
  // once.
  std::vector<std::uint8_t> bad(runs, 0);
  auto scan = [&](std::size_t r) {
    const float* p = floats.data() + r * kRun;
    const std::size_t len = std::min(kRun, floats.size() - r * kRun);
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < len; ++i) any |= (std::bit_cast<std::uint32_t>(p[i]) & 0x7FFFFFFFu) >= limit;
    bad[r] = static_cast<std::uint8_t>(any);
  };
  // 64 runs are 262144 floats, which gives the pool at least 4 chunks.
  if (runs >= 64 && CpuPool::shared().concurrency() > 1) {
    constexpr std::size_t kRunsPerChunk = 16;
    CpuPool::shared().parallel_for((runs + kRunsPerChunk - 1) / kRunsPerChunk, 0, [&](std::size_t c, std::size_t) {
      for (std::size_t r = c * kRunsPerChunk; r < std::min(runs, (c + 1) * kRunsPerChunk); ++r) scan(r);
    });
  } else {
    for (std::size_t r = 0; r < runs; ++r) scan(r);
  }
  for (std::size_t r = 0; r < runs; ++r) {
    if (!bad[r]) continue;
    for (std::size_t i = r * kRun; i < std::min(floats.size(), (r + 1) * kRun); ++i) {
      const float v = floats[i];
      // Must reject the same values as the bit test above, or a run marked bad would pass without
      // an error.
      if (!std::isfinite(v) || std::fabs(v) >= 1e16f)
        return std::unexpected(TurboError::from_message(add_message(
            "invalid input value at vector " + std::to_string(i / dim) + ", coord " + std::to_string(i % dim) + ": " +
            display_f32(v) + " (must be finite and |value| < 1e16 to avoid f32 norm overflow)")));
    }
  }
  return {};
}

// Expects what read checks beforehand: dim a positive multiple of 8 and bits from 1 to 8.
TvimIndex::TvimIndex(std::uint32_t dim, std::uint8_t bits) : dim_(dim), bits_(bits) {}

// Sizes the codes alone; callers bring scales_, ids_ and map_ into line. Width 4 is rounded up to
// whole blocks, so 17 slots take two, and growing does not move a slot within the layout.
void TvimIndex::resize_codes(std::size_t slots) {
  if (bits_ == 4) {
    blocks_.resize((slots + kBlockLanes - 1) / kBlockLanes * block_bytes());
  } else {
    packed_.resize(slots * slot_bytes(dim_, bits_));
  }
}

// At width 4, slot 18 is lane 2 of block 1: its bytes start 8 into that block and go on 4 at a
// time, 64 bytes apart. Slots never share a byte, so pool threads may fill lanes of one block
// together.
void TvimIndex::put_codes(std::size_t slot, const std::uint8_t* src) {
  if (bits_ == 4) {
    std::uint8_t* base = blocks_.data() + slot / kBlockLanes * block_bytes() + slot % kBlockLanes * 4;
    for (std::size_t g = 0; g < groups(); ++g) std::memcpy(base + g * 64, src + 4 * g, 4);
  } else {
    const std::size_t sb = slot_bytes(dim_, bits_);
    std::memcpy(packed_.data() + slot * sb, src, sb);
  }
}

// Inverse of put_codes; dst must have room for slot_bytes(dim_, bits_) bytes.
void TvimIndex::get_codes(std::size_t slot, std::uint8_t* dst) const {
  if (bits_ == 4) {
    const std::uint8_t* base = blocks_.data() + slot / kBlockLanes * block_bytes() + slot % kBlockLanes * 4;
    for (std::size_t g = 0; g < groups(); ++g) std::memcpy(dst + 4 * g, base + g * 64, 4);
  } else {
    const std::size_t sb = slot_bytes(dim_, bits_);
    std::memcpy(dst, packed_.data() + slot * sb, sb);
  }
}

// Writes count * sb bytes to dst, slot after slot, and changes nothing in the index, so pool
// chunks can turn separate ranges at once.
void TvimIndex::codes_in_file_layout(std::size_t first, std::size_t count, std::uint8_t* dst) const {
  const std::size_t sb = slot_bytes(dim_, bits_);
  if (bits_ != 4) {
    std::memcpy(dst, packed_.data() + first * sb, count * sb);
    return;
  }
  const std::size_t g_count = groups();
  std::size_t i = 0;
  // Whole blocks: each group's 64 bytes are the 16 lanes' 4 code bytes, so a
  // block is a groups x 16 matrix of 4-byte pieces to transpose.
  if (first % kBlockLanes == 0) {
    for (; i + kBlockLanes <= count; i += kBlockLanes) {
      const std::uint8_t* block = blocks_.data() + (first + i) / kBlockLanes * block_bytes();
      std::uint8_t* out = dst + i * sb;
      std::size_t g = 0;
#ifdef __SSE2__
      // Four groups of four lanes at a time.
      for (; g + 4 <= g_count; g += 4)
        for (std::size_t l = 0; l < kBlockLanes; l += 4)
          transpose_words_4x4(block + g * 64 + 4 * l, 64, out + l * sb + 4 * g, sb);
#endif
      // Groups left over from the steps of four: of 10 groups, 8 and 9 are copied here. Without
      // SSE2, g is still 0 and this loop does the whole block.
      for (std::size_t l = 0; l < kBlockLanes; ++l)
        for (std::size_t gg = g; gg < g_count; ++gg) std::memcpy(out + l * sb + 4 * gg, block + gg * 64 + 4 * l, 4);
    }
  }
  // Slots that do not make up a full block, or the entire range when first is not at a block
  // start.
  for (; i < count; ++i) get_codes(first + i, dst + i * sb);
}

// At width 4 this is the start of the block that holds `first`, so `first` has to be a multiple of
// 16 to get its own address. Resizing the codes can invalidate the pointer.
std::uint8_t* TvimIndex::code_bytes_at(std::size_t first) {
  if (bits_ != 4) return packed_.data() + first * slot_bytes(dim_, bits_);
  return blocks_.data() + first / kBlockLanes * block_bytes();
}

// Expects the block's own memory to hold `slots` slots in file layout, as read leaves it, and
// rearranges them in place. Calling it twice on a block would scramble the codes.
void TvimIndex::block_from_file_layout(std::size_t block, std::size_t slots) {
  // The file's 16 slots of a block fill exactly its bytes: a 16 x groups
  // matrix of 4-byte pieces, turned here through a copy that stays in L1.
  const std::size_t sb = slot_bytes(dim_, bits_), g_count = groups();
  std::uint8_t* out = blocks_.data() + block * block_bytes();
  // One buffer per thread, as the pool turns several blocks at once. It is resized on each call
  // because the thread may last have served an index of another dimension.
  thread_local std::vector<std::uint8_t> copy;
  copy.resize(block_bytes());
  std::memcpy(copy.data(), out, slots * sb);
  // With 5 slots in the last block, the 11 missing ones become zero lanes, the same state remove
  // leaves behind.
  std::memset(copy.data() + slots * sb, 0, (kBlockLanes - slots) * sb);
  const std::uint8_t* in = copy.data();
  std::size_t g = 0;
#ifdef __SSE2__
  // Four lanes of four groups at a time.
  for (; g + 4 <= g_count; g += 4)
    for (std::size_t l = 0; l < kBlockLanes; l += 4)
      transpose_words_4x4(in + l * sb + 4 * g, sb, out + g * 64 + 4 * l, 64);
#endif
  for (std::size_t l = 0; l < kBlockLanes; ++l)
    for (std::size_t gg = g; gg < g_count; ++gg) std::memcpy(out + gg * 64 + 4 * l, in + l * sb + 4 * gg, 4);
}

// Replaces the parameters without recoding anything, so stored codes must already belong to this
// calibration. cal_ is built from the members because the arguments have been moved from by then.
void TvimIndex::set_calibration(std::vector<float> shift, std::vector<float> scale) {
  shift_ = std::move(shift);
  scale_tq_ = std::move(scale);
  cal_ = Calibration::from_raw(shift_, scale_tq_);
}

// Adds the whole batch or nothing: lengths, ids, values and capacity are checked before the index
// is touched. An empty batch succeeds.
std::expected<void, TurboError> TvimIndex::add(std::span<const std::uint64_t> ids, std::span<const float> floats) {
  if (floats.size() % dim_ != 0)
    return std::unexpected(TurboError::from_message(add_message(
        "vector buffer length " + std::to_string(floats.size()) + " not a multiple of dim " + std::to_string(dim_))));
  const std::size_t count = floats.size() / dim_;
  if (ids.size() != count)
    return std::unexpected(TurboError::from_message(
        add_message("expected " + std::to_string(count) + " ids, got " + std::to_string(ids.size()))));
  // Finds ids repeated within this call, which map_ cannot know yet. A single id cannot repeat, so
  // the set is then left empty.
  SlotMap batch;
  if (count > 1) batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (map_.contains(ids[i]) || batch.contains(ids[i])) return std::unexpected(TurboError::already_present(ids[i]));
    if (count > 1) batch.set(ids[i], static_cast<std::uint32_t>(i));
  }
  if (auto ok = check_values(floats, dim_); !ok) return ok;
  // Subtracting on the right avoids a sum that could overflow.
  if (count > kMaxSlots - ids_.size())
    return std::unexpected(
        TurboError::from_message(add_message("index full at " + std::to_string(ids_.size()) + " vectors")));
  if (count == 0) return {};

  // Past the checks nothing can fail, so slots are coded in place.
  const std::size_t sb = slot_bytes(dim_, bits_);
  const std::size_t first = ids_.size();
  // Storage gets its final size before coding starts, since threads write into it and a later
  // reallocation would move it under them.
  resize_codes(first + count);
  scales_.resize(first + count);
  auto encode_range = [&](std::size_t from, std::size_t to) {
    thread_local std::vector<std::uint8_t> codes;
    codes.resize((to - from) * sb);
    // Scales go straight to their slots, while codes come out slot after slot and still need
    // put_codes to reach the block layout.
    encode_batch(floats.subspan(from * dim_, (to - from) * dim_), bits_, cal_, codes,
                 std::span<float>(scales_).subspan(first + from, to - from));
    for (std::size_t i = from; i < to; ++i) put_codes(first + i, codes.data() + (i - from) * sb);
  };
  // 128 vectors are the smallest batch for the pool and make 4 chunks of 32.
  if (count >= kParallelEncode) {
    const std::size_t chunks = (count + kEncodeChunk - 1) / kEncodeChunk;
    CpuPool::shared().parallel_for(chunks, 0, [&](std::size_t c, std::size_t) {
      encode_range(c * kEncodeChunk, std::min(count, (c + 1) * kEncodeChunk));
    });
  } else {
    encode_range(0, count);
  }

  // Done by the calling thread after all coding, as ids_ and map_ are appended to in order and not
  // filled by position.
  map_.reserve(first + count);
  for (std::size_t i = 0; i < count; ++i) {
    ids_.push_back(ids[i]);
    map_.set(ids[i], static_cast<std::uint32_t>(first + i));
  }
  return {};
}

// Gives the codes followed by the scale, the record add_stored takes. An unknown id or an `out` of
// the wrong size returns false and leaves `out` unwritten.
bool TvimIndex::stored_form(std::uint64_t id, std::span<std::uint8_t> out) const {
  const std::uint32_t slot = map_.find(id);
  if (slot == SlotMap::kNone || out.size() != stored_bytes()) return false;
  const std::size_t sb = slot_bytes(dim_, bits_);
  get_codes(slot, out.data());
  // The scale's bits go out low byte first on any machine: 1.0 is 0x3F800000 and becomes 00 00 80
  // 3F.
  const std::uint32_t scale = std::bit_cast<std::uint32_t>(scales_[slot]);
  for (std::size_t i = 0; i < 4; ++i) out[sb + i] = static_cast<std::uint8_t>(scale >> (8 * i));
  return true;
}

std::expected<void, TurboError> TvimIndex::add_stored(std::span<const std::uint64_t> ids,
                                                      std::span<const std::uint8_t> bytes) {
  const std::size_t per = stored_bytes(), sb = slot_bytes(dim_, bits_);
  if (bytes.size() != ids.size() * per)
    return std::unexpected(TurboError::from_message(add_message("stored vector bytes " + std::to_string(bytes.size()) +
                                                                " not " + std::to_string(per) + " per id")));
  // A calibration changes what a code means: only an index without one
  // takes codes made elsewhere.
  if (calibrated())
    return std::unexpected(TurboError::from_message(add_message("stored vectors need an index without calibration")));
  SlotMap batch;
  if (ids.size() > 1) batch.reserve(ids.size());
  // Decoded to one side, so that a bad record late in the batch leaves the index as it was.
  std::vector<float> scales(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (map_.contains(ids[i]) || batch.contains(ids[i])) return std::unexpected(TurboError::already_present(ids[i]));
    if (ids.size() > 1) batch.set(ids[i], static_cast<std::uint32_t>(i));
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * per + sb + b]} << (8 * b);
    scales[i] = std::bit_cast<float>(bits);
    // search multiplies the scale into the score, so a non-finite one would spoil the ranking of
    // this vector.
    if (!std::isfinite(scales[i]))
      return std::unexpected(
          TurboError::from_message(add_message("stored vector " + std::to_string(i) + " has no finite scale")));
  }
  if (ids.size() > kMaxSlots - ids_.size())
    return std::unexpected(
        TurboError::from_message(add_message("index full at " + std::to_string(ids_.size()) + " vectors")));
  if (ids.empty()) return {};
  const std::size_t first = ids_.size();
  resize_codes(first + ids.size());
  scales_.insert(scales_.end(), scales.begin(), scales.end());
  map_.reserve(first + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Copies just the code part of the record; the scale behind it was decoded above.
    put_codes(first + i, bytes.data() + i * per);
    ids_.push_back(ids[i]);
    map_.set(ids[i], static_cast<std::uint32_t>(first + i));
  }
  return {};
}

// Fills the gap with the last slot instead of shifting the rest. Removing 7 from ids 7, 8, 9
// leaves 9, 8 and maps 9 to slot 0, so slot order, and with it the order of equal scores, can
// change.
bool TvimIndex::remove(std::uint64_t id) {
  const std::uint32_t slot = map_.find(id);
  if (slot == SlotMap::kNone) return false;
  const std::size_t last = ids_.size() - 1;
  std::vector<std::uint8_t> buf(slot_bytes(dim_, bits_));
  if (slot != last) {
    get_codes(last, buf.data());
    put_codes(slot, buf.data());
    scales_[slot] = scales_[last];
    ids_[slot] = ids_[last];
    map_.set(ids_[slot], slot);
  }
  // Clear the vacated lane so a partly filled block holds nothing stale.
  std::fill(buf.begin(), buf.end(), 0);
  // Has to come before the codes shrink, while the last slot still exists.
  put_codes(last, buf.data());
  map_.erase(id);
  scales_.pop_back();
  ids_.pop_back();
  resize_codes(ids_.size());
  return true;
}

// Sets one bit per stored id of the allowlist. Unknown ids are passed over, and repeated ones
// count once because candidates is taken from the finished bits. An id in slot 70 sets bit 6 of
// word 1.
std::vector<std::uint64_t> TvimIndex::allowed_slots(std::span<const std::uint64_t> allow,
                                                    std::size_t& candidates) const {
  const std::size_t n_blocks = (ids_.size() + kBlockLanes - 1) / kBlockLanes;
  std::vector<std::uint64_t> mask((n_blocks + 3) / 4, 0);
  auto mark = [&](std::size_t from, std::size_t to, bool shared) {
    constexpr std::size_t kAhead = 8;
    // Starts the first eight lookups early; from then on each step prefetches the id eight places
    // ahead, so its memory has time to arrive.
    for (std::size_t i = from; i < std::min(to, from + kAhead); ++i) map_.prefetch(allow[i]);
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to) map_.prefetch(allow[i + kAhead]);
      const std::uint32_t slot = map_.find(allow[i]);
      if (slot == SlotMap::kNone) continue;
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      // Ids from different chunks can fall into the same word, where a plain OR could lose a bit.
      // Relaxed order is enough, as the bits are read after the parallel loop.
      if (shared)
        std::atomic_ref<std::uint64_t>(mask[slot / 64]).fetch_or(bit, std::memory_order_relaxed);
      else
        mask[slot / 64] |= bit;
    }
  };
  // Each lookup is a likely cache miss, so long allowlists are split over the pool.
  constexpr std::size_t kChunk = 512;
  if (allow.size() >= 4 * kChunk && CpuPool::shared().concurrency() > 1) {
    CpuPool::shared().parallel_for((allow.size() + kChunk - 1) / kChunk, 0, [&](std::size_t c, std::size_t) {
      mark(c * kChunk, std::min(allow.size(), (c + 1) * kChunk), true);
    });
  } else {
    mark(0, allow.size(), false);
  }
  candidates = 0;
  for (std::uint64_t w : mask) candidates += static_cast<std::size_t>(std::popcount(w));
  return mask;
}

// Returns at most k results, best first, and an empty result for a query it cannot score. A null
// `allow` means no filter, whereas an empty list matches nothing.
SearchResult TvimIndex::search(std::span<const float> query, std::size_t k,
                               const std::span<const std::uint64_t>* allow) const {
  SearchResult out;
  const std::size_t n = ids_.size();
  if (k == 0 || n == 0 || query.size() != dim_) return out;
  for (float v : query)
    if (!std::isfinite(v)) return out;
  std::vector<std::uint64_t> mask;
  std::size_t candidates = n;
  if (allow) {
    if (allow->empty()) return out;
    mask = allowed_slots(*allow, candidates);
  }
  // Also bounds the heaps' memory: k = 1000000 on an index of 100 vectors keeps 100.
  const std::size_t kk = std::min(k, candidates);
  if (kk == 0) return out;
  const std::uint64_t* mask_ptr = allow ? mask.data() : nullptr;

  // Uses the same width and calibration as the stored codes, without which the scores would mean
  // nothing.
  const PreparedQuery pq = prepare_query(query, bits_, cal_);
  std::vector<Cand> best;
  if (bits_ == 4) {
    // Points into pq, which therefore has to live until the scan is over.
    const QueryNibbles qn{pq.lo.data(), pq.hi.data(), groups(), pq.bias};
    const BlockKernel kernel = best_kernel();
    auto score = [&](std::size_t b0, std::size_t nb, float* dst) {
      std::int32_t dots[kBlockLanes * kBatchBlocks];
      kernel(blocks_.data() + b0 * block_bytes(), nb, qn, dots);
      const std::size_t first = b0 * kBlockLanes;
      // The kernel fills all lanes of a block, but scales_ ends at slot n, so the empty lanes must
      // not be turned into scores.
      const std::size_t count = std::min(nb * kBlockLanes, n - first);
      const float* alpha = scales_.data() + first;
      // With base 0.1, scale 2, dot 30 and unit 0.01 the score is 0.1 + 2 * 30 * 0.01 = 0.7.
      for (std::size_t i = 0; i < count; ++i) dst[i] = pq.base + alpha[i] * static_cast<float>(dots[i]) * pq.unit;
    };
    best = top_k(n, kk, mask_ptr, candidates, score);
  } else {
    const std::size_t sb = slot_bytes(dim_, bits_);
    // Here a block is merely 16 consecutive slots, so that top_k and the mask work alike for all
    // widths. Each coordinate is decoded singly and summed in double before the scale is applied.
    auto score = [&](std::size_t b0, std::size_t nb, float* dst) {
      const std::size_t first = b0 * kBlockLanes;
      const std::size_t count = std::min(nb * kBlockLanes, n - first);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* codes = packed_.data() + (first + i) * sb;
        double dot = 0;
        for (std::size_t j = 0; j < dim_; ++j) dot += pq.p[j] * level_of(code_at(codes, j, bits_), bits_);
        dst[i] = pq.base + scales_[first + i] * static_cast<float>(dot);
      }
    };
    best = top_k(n, kk, mask_ptr, candidates, score);
  }
  out.scores.reserve(best.size());
  out.ids.reserve(best.size());
  // Slots become ids only now, after ranking, so ties were settled by slot and not by id.
  for (const Cand& c : best) {
    out.scores.push_back(c.score);
    out.ids.push_back(ids_[c.slot]);
  }
  return out;
}

}  // namespace velmora::retrieval::internal
