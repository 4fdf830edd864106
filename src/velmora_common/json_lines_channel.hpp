#pragma once
// The JSON-lines channel to a worker child process, shared by the ML and PDF
// worker clients.
#include <chrono>
#include <string>

namespace velmora::common {

// A duration in its short form: "60s", "1.5s", "250ms", "12µs", "7ns"; the
// unit is the largest one the duration reaches, trailing zeros dropped.
[[nodiscard]] std::string format_duration_short(std::chrono::nanoseconds d);

}  // namespace velmora::common
