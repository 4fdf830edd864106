#pragma once
// Read-only, memory-mapped safetensors file:
//   u64 little-endian header length N, N bytes of JSON header, data bytes.
// The header maps each tensor name to {"dtype", "shape", "data_offsets":
// [begin, end]} relative to the data bytes (plus an optional
// "__metadata__"). Every offset and shape is checked against the file when it
// is opened, so a view handed out never reaches past the mapping.
//
// `find` and `tensors` are safe from several threads; `f32` may keep a copy
// and must not run on two threads at once. The mapping lives as long as the
// object; views must not outlive it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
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

  // Maps and validates the file. The error names the fault (unreadable file,
  // short file, header length past the end, bad JSON, a tensor whose dtype,
  // shape or offsets do not fit).
  [[nodiscard]] static std::expected<SafeTensors, std::string> open(const std::filesystem::path& path);

  SafeTensors(SafeTensors&&) noexcept;
  SafeTensors& operator=(SafeTensors&&) noexcept;
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;
  ~SafeTensors();

  [[nodiscard]] const TensorInfo* find(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

  // The tensor's values as 32-bit floats when it exists, is F32 and has
  // exactly `shape`; the error names the tensor and what differs. A tensor
  // whose bytes are not 4-byte aligned in the file is copied once.
  [[nodiscard]] std::expected<std::span<const float>, std::string> f32(std::string_view name,
                                                                       std::span<const std::size_t> shape) const;

 private:
  SafeTensors() = default;
  void release();

  const std::byte* map_ = nullptr;
  std::size_t map_size_ = 0;
  const std::byte* data_ = nullptr;  // start of the data section
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  mutable std::vector<std::unique_ptr<float[]>> copies_;
};

[[nodiscard]] std::string_view dtype_name(Dtype d);
[[nodiscard]] std::size_t dtype_size(Dtype d);

}  // namespace velmora::ml::bge
