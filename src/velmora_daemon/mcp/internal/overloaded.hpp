#pragma once
// One visitor of a std::variant made of several lambdas, one per state.

namespace velmora::daemon::mcp::internal {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Compilers before aggregate deduction (clang 16, the sanitizer builds) need
// the guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora::daemon::mcp::internal
