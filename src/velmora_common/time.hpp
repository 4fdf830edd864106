#pragma once
// RFC 3339 date-times in UTC. Thread-safe.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::common {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// YYYY-MM-DDTHH:MM:SS, then no fraction when the sub-second part is zero,
// else the fewest of 3, 6 or 9 digits that hold it exactly, then the suffix.
[[nodiscard]] std::string format_rfc3339(SysNanos t, UtcSuffix suffix = UtcSuffix::Z);
[[nodiscard]] std::string format_rfc3339_seconds(std::int64_t unix_seconds, UtcSuffix suffix = UtcSuffix::Z);

// Accepts "T" or "t" (or a blank) between date and time, a fraction of 1 to 9
// digits, and "Z", "z" or a numeric offset; returns the instant in UTC. The
// error text says what is wrong.
[[nodiscard]] std::expected<SysNanos, std::string> parse_rfc3339(std::string_view text);

[[nodiscard]] SysNanos now_utc();

// Clock seam so tests can fix "now".
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SysNanos now() const = 0;
};
class SystemClock final : public Clock {
 public:
  [[nodiscard]] SysNanos now() const override { return now_utc(); }
};

}  // namespace velmora::common
