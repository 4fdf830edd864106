#pragma once
// A safetensors file, read (never mapped):
//   u64 little-endian header length N, N bytes of JSON header, data bytes.
// The header maps each tensor name to {"dtype", "shape", "data_offsets":
// [begin, end]} relative to the data bytes (plus an optional
// "__metadata__"). Every offset and shape is checked against the file's size
// when it is opened, so a read never reaches past the end the file had then.
//
// The file stays open while the object lives, so a file renamed over or
// deleted meanwhile is still read whole; one that shrinks or is rewritten in
// place gives an error naming the tensor, never a fault. Values are copied
// into memory the caller owns: nothing handed out points into the file.
//
// `find`, `tensors` and `f32` are safe from several threads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ml::bge {

enum class Dtype : std::uint8_t { Bool, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

struct TensorInfo {
  Dtype dtype = Dtype::F32;
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // byte offsets into the data section
  std::size_t end = 0;
};

class SafeTensors {
 public:
  // Largest header accepted; real headers are a few kilobytes to a megabyte.
  static constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

  // Opens the file and reads and checks its header. The error names the
  // fault (unreadable file, short file, header length past the end, bad
  // JSON, a tensor whose dtype, shape or offsets do not fit).
  [[nodiscard]] static std::expected<SafeTensors, std::string> open(const std::filesystem::path& path);

  SafeTensors(SafeTensors&&) noexcept;
  SafeTensors& operator=(SafeTensors&&) noexcept;
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;
  ~SafeTensors();

  [[nodiscard]] const TensorInfo* find(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

  // The tensor's values, read from the file, when it exists, is F32 and has
  // exactly `shape`; the error names the tensor and what differs, or the
  // read that failed (a file cut short since it was opened included).
  [[nodiscard]] std::expected<std::vector<float>, std::string> f32(std::string_view name,
                                                                   std::span<const std::size_t> shape) const;

 private:
  SafeTensors() = default;
  void release() noexcept;

  int fd_ = -1;
  std::string path_;           // for messages
  std::uint64_t data_at_ = 0;  // file offset of the data section
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

[[nodiscard]] std::string_view dtype_name(Dtype d);
[[nodiscard]] std::size_t dtype_size(Dtype d);

}  // namespace velmora::ml::bge
