#pragma once
// What the telemetry, heartbeat and feedback senders share about the maker's
// cloud API: base URL, key, paths, user agents, time limits and the request
// form. The key travels as a secret header, so the HTTP client sends it only
// over https or plain http to a loopback host, never across a redirect to
// another origin, and never puts it in an error text; a refused send fails
// with http::ErrorKind::InsecureSecret. Thread-safe while the
// environment is not being modified.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_http/http.hpp"

namespace velmora::update {

inline constexpr std::string_view kTelemetryPath = "/api/telemetry/event";
inline constexpr std::string_view kHeartbeatPath = "/api/heartbeat";
inline constexpr std::string_view kFeedbackPath = "/api/feedback";

inline constexpr std::chrono::seconds kTelemetryTimeout{15};
inline constexpr std::chrono::seconds kHeartbeatTimeout{15};
inline constexpr std::chrono::seconds kFeedbackTimeout{30};

// VELMORA_API_URL when set and valid UTF-8 (used unchanged, even empty),
// else the built-in base.
[[nodiscard]] std::string api_base_url();

// VELMORA_API_KEY when set and valid UTF-8, unchanged and possibly empty.
// Telemetry and heartbeat send nothing unless it is present and non-empty;
// feedback refuses only an absent one.
[[nodiscard]] std::optional<std::string> api_key();

// Telemetry and heartbeat: the base and the path concatenated as they stand
// (a base ending in "/" yields a doubled slash).
[[nodiscard]] std::string cloud_url(std::string_view base, std::string_view path);
// Feedback: every trailing "/" of the base removed first.
[[nodiscard]] std::string feedback_url(std::string_view base);

// "velmora-daemon/<version>" (telemetry and heartbeat).
[[nodiscard]] std::string cloud_user_agent();
// "velmora-daemon/<version> (+<project page>)" (feedback).
[[nodiscard]] std::string feedback_user_agent();

// A POST of the compact JSON `body` with "Authorization: Bearer <key>"
// marked secret and the content type application/json.
[[nodiscard]] http::Request cloud_post(std::string url, std::string_view key, std::string body);

}  // namespace velmora::update
