#pragma once
// The heartbeat to the cloud API: started when VELMORA_API_KEY is set, one
// POST of the payload at once and then every interval for the life of the
// process. Best effort: failures are logged (target
// velmora_daemon::heartbeat) and the next tick tries again. The key travels
// only over https or plain http to a loopback host and is never logged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "velmora_http/http.hpp"

namespace velmora::daemon::background {

inline constexpr std::uint64_t kDefaultHeartbeatSecs = 600;

// One heartbeat body. Written as compact JSON with the keys in byte order.
struct HeartbeatPayload {
  std::string arch;
  std::string auto_update_mode;  // "off", "check" or "apply"
  std::optional<std::string> hostname;
  std::string machine_id;
  std::string os;
  std::optional<std::int64_t> started_at;  // Unix seconds; null when never recorded
  std::string version;
};

// The payload of a tick now: the build's arch, os and version, the mode of
// VELMORA_AUTO_UPDATE as it is now, COMPUTERNAME else HOSTNAME (set and
// valid UTF-8, even empty) else null, and process_started_at().
[[nodiscard]] HeartbeatPayload current_heartbeat_payload(std::string machine_id);

[[nodiscard]] std::string build_heartbeat_body(const HeartbeatPayload& payload);

// What the task keeps from its start.
struct HeartbeatSettings {
  std::string api_base_url;
  std::string api_key;
  std::string machine_id;
  std::chrono::steady_clock::duration interval;
};

// The start-up step: absent (and nothing logged) without a non-empty
// VELMORA_API_KEY; otherwise reads the API base and VELMORA_HEARTBEAT_SECS
// (600 when unset, invalid or 0), loads or creates the machine identifier
// and logs INFO "starting heartbeat loop" (target velmora_daemon).
[[nodiscard]] std::optional<HeartbeatSettings> heartbeat_start();

// One tick: POSTs the payload to `<base>/api/heartbeat` and logs DEBUG
// "heartbeat accepted" for 2xx, else WARN "heartbeat tick failed; will
// retry" with the rejection ("heartbeat rejected: HTTP 503 Service
// Unavailable") or the client's error. A stopped request logs nothing.
void heartbeat_tick(const http::HttpTransport& client, const HeartbeatSettings& settings, std::stop_token stop);

// Builds the client (15-second limit per request), then ticks on the
// interval until `stop` is requested; returns at once, with a WARN, when the
// client can't be built.
void heartbeat_loop(std::stop_token stop, const HeartbeatSettings& settings);

}  // namespace velmora::daemon::background
