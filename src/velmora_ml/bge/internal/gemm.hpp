#pragma once
// The encoder's matrix products Y = X W^T (+ bias), with the weight matrix
// packed once, when the model is built, into the column panels the kernel
// reads. A general BLAS call repacks its operands every time, which for the
// few dozen rows of a short sentence costs more than the arithmetic.
//
// The kernel has an AVX-512 build and an AVX2+FMA build, picked at run time,
// and a baseline build for other CPUs; the panel width follows the build.
#include <cstddef>
#include <memory>

namespace velmora::ml::bge::gemm {

class PackedWeights {
 public:
  PackedWeights() = default;
  // Packs `w`, row-major [out, in] (a linear layer's weight), for this CPU.
  PackedWeights(const float* w, std::size_t out, std::size_t in);

  [[nodiscard]] std::size_t out() const { return out_; }
  [[nodiscard]] std::size_t in() const { return in_; }
  // Output columns per panel; a tile of columns that starts on a multiple
  // of it packs nothing.
  [[nodiscard]] std::size_t panel() const { return panel_; }
  // Bytes the packed matrix takes.
  [[nodiscard]] std::size_t bytes() const { return panel_ == 0 ? 0 : (out_ + panel_ - 1) / panel_ * panel_ * in_ * sizeof(float); }

  // y[r, c] = sum_k x[r, k] w[c, k] (+ bias[c]) for the m rows of x (row
  // stride ldx) and the columns [c0, c1) of y (row stride ldy); c0 must be a
  // multiple of panel(). `bias` may be null. Thread-safe.
  void multiply(const float* x, std::size_t m, std::size_t ldx, const float* bias, std::size_t c0, std::size_t c1,
                float* y, std::size_t ldy) const;

 private:
  struct AlignedDelete {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], AlignedDelete> data_;  // [panels][in][panel], zero past `out`, 64-byte aligned
  std::size_t out_ = 0, in_ = 0, panel_ = 0;
  int isa_ = 0;
};

}  // namespace velmora::ml::bge::gemm
