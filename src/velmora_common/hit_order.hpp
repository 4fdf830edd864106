#pragma once
// Ranking of scored rows by a 32-bit float score, highest first, keeping
// equal scores in their input order.
//
// A NaN score is neither greater nor smaller than any other, so the order is
// not a strict weak order and std::sort / std::stable_sort may not be used
// on it (undefined behaviour). The sorts here only ever ask "is this row
// strictly ahead of that one?", never fail and never read out of range,
// whatever the comparator answers. Header-only.
#include <compare>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora::common {

// Lists up to this length are insertion-sorted, longer ones merge-sorted.
inline constexpr std::size_t kInsertionSortMaxRows = 20;

// Higher scores order first (`less`); equal scores, and any comparison with
// a NaN, are `equivalent`.
[[nodiscard]] constexpr std::weak_ordering compare_hits_by_score(float a, float b) noexcept {
  if (a > b) return std::weak_ordering::less;
  if (b > a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

namespace hit_order_detail {

template <class T, class Ahead>
void insertion_sort_range(std::vector<T>& rows, std::size_t lo, std::size_t hi, Ahead& ahead) {
  for (std::size_t i = lo + 1; i < hi; ++i) {
    // A row moves ahead only past rows it is strictly ahead of; it stops at
    // the first one it does not beat.
    std::size_t j = i;
    while (j > lo && ahead(rows[i], rows[j - 1])) --j;
    if (j == i) continue;
    T moving = std::move(rows[i]);
    for (std::size_t k = i; k > j; --k) rows[k] = std::move(rows[k - 1]);
    rows[j] = std::move(moving);
  }
}

// Merges the sorted runs [lo, mid) and [mid, hi). The left run is moved to
// `buffer`; a right row is taken only when strictly ahead of the next left
// row, so ties keep the left (earlier) row first.
template <class T, class Ahead>
void merge_runs(std::vector<T>& rows, std::size_t lo, std::size_t mid, std::size_t hi, std::vector<T>& buffer,
                Ahead& ahead) {
  buffer.clear();
  for (std::size_t i = lo; i < mid; ++i) buffer.push_back(std::move(rows[i]));
  std::size_t i = 0;
  std::size_t j = mid;
  std::size_t k = lo;
  // k never passes j: k = lo + i + (j - mid) and i <= mid - lo.
  while (i < buffer.size() && j < hi) {
    if (ahead(rows[j], buffer[i])) {
      rows[k++] = std::move(rows[j++]);
    } else {
      rows[k++] = std::move(buffer[i++]);
    }
  }
  while (i < buffer.size()) rows[k++] = std::move(buffer[i++]);
}

template <class T, class Ahead>
void merge_sort_range(std::vector<T>& rows, std::size_t lo, std::size_t hi, std::vector<T>& buffer, Ahead& ahead) {
  if (hi - lo <= kInsertionSortMaxRows) {
    insertion_sort_range(rows, lo, hi, ahead);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  merge_sort_range(rows, lo, mid, buffer, ahead);
  merge_sort_range(rows, mid, hi, buffer, ahead);
  merge_runs(rows, lo, mid, hi, buffer, ahead);
}

}  // namespace hit_order_detail

// Stable insertion sort. `ahead(a, b)` answers whether `a` belongs strictly
// before `b`.
template <class T, class Ahead>
void stable_insertion_sort(std::vector<T>& rows, Ahead ahead) {
  hit_order_detail::insertion_sort_range(rows, 0, rows.size(), ahead);
}

// Stable top-down merge sort (insertion sort below kInsertionSortMaxRows
// rows); takes a buffer of half the list.
template <class T, class Ahead>
void stable_merge_sort(std::vector<T>& rows, Ahead ahead) {
  if (rows.size() < 2) return;
  std::vector<T> buffer;
  buffer.reserve(rows.size() / 2 + 1);
  hit_order_detail::merge_sort_range(rows, 0, rows.size(), buffer, ahead);
}

// Sorts rows by `score(row)` (a float), highest first, ties in input order:
// insertion sort up to kInsertionSortMaxRows rows, merge sort beyond.
template <class T, class Score>
void sort_hits_by_score(std::vector<T>& rows, Score score) {
  auto ahead = [&score](const T& a, const T& b) { return compare_hits_by_score(score(a), score(b)) < 0; };
  if (rows.size() <= kInsertionSortMaxRows) {
    stable_insertion_sort(rows, ahead);
  } else {
    stable_merge_sort(rows, ahead);
  }
}

}  // namespace velmora::common
