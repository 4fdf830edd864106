#pragma once
// The summaries the benchmarks print: medians of timings taken in turn.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace velmora::bench {

// The middle value (the lower of the two middle ones for an even count);
// NaN for no values, which prints as such rather than as a time.
inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

// Wall milliseconds `f` took.
template <class F>
double elapsed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velmora::bench
