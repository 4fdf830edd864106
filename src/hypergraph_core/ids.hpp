#pragma once
// The four identifier types of the evidence graph: NodeId, EdgeId,
// WorkspaceId, PrincipalId. Each wraps one 128-bit ULID; they do not convert
// into one another. All operations are thread-safe.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmora_common/ulid.hpp"

namespace velmora::hypergraph_core {

using velmora::common::u128;
using velmora::common::UlidDecodeError;

template <class Tag>
class BasicId {
 public:
  constexpr BasicId() = default;

  // Fresh value: the current milliseconds in the top 48 bits, 80 random bits.
  [[nodiscard]] static BasicId mint() { return BasicId(velmora::common::ulid_mint().value); }
  // Exactly 26 Crockford base-32 bytes, either case; the decode error
  // otherwise. No trimming.
  [[nodiscard]] static std::expected<BasicId, UlidDecodeError> parse(std::string_view text) {
    auto u = velmora::common::ulid_parse(text);
    if (!u) return std::unexpected(u.error());
    return BasicId(u->value);
  }
  [[nodiscard]] static constexpr BasicId from_u128(u128 value) { return BasicId(value); }
  // The first 16 bytes read big-endian (byte 0 most significant).
  [[nodiscard]] static constexpr BasicId from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    u128 v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return BasicId(v);
  }

  [[nodiscard]] constexpr u128 value() const { return value_; }
  // 26 upper-case characters.
  [[nodiscard]] std::string to_string() const {
    return velmora::common::ulid_format(velmora::common::Ulid{value_});
  }

  friend constexpr auto operator<=>(const BasicId&, const BasicId&) = default;

 private:
  constexpr explicit BasicId(u128 v) : value_(v) {}
  u128 value_ = 0;
};

struct NodeTag {};
struct EdgeTag {};
struct WorkspaceTag {};
struct PrincipalTag {};

using NodeId = BasicId<NodeTag>;
using EdgeId = BasicId<EdgeTag>;
using WorkspaceId = BasicId<WorkspaceTag>;
using PrincipalId = BasicId<PrincipalTag>;

}  // namespace velmora::hypergraph_core

template <class Tag>
struct std::hash<velmora::hypergraph_core::BasicId<Tag>> {
  std::size_t operator()(const velmora::hypergraph_core::BasicId<Tag>& id) const noexcept {
    return velmora::common::UlidHash{}(velmora::common::Ulid{id.value()});
  }
};
