#pragma once
// Lifecycle telemetry to the cloud API and the pending-update marker
// `update-state.json` in the base directory. Best effort: nothing here fails
// a caller; failures are logged (target velmora_daemon::telemetry) and
// dropped. Blocking; safe from several threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

struct TelemetryEvent {
  std::string_view kind;  // online, update_detected, apply_start, apply_failure, apply_success
  std::optional<std::string_view> from_version;
  std::optional<std::string_view> to_version;
  std::optional<std::string_view> error;
  std::optional<std::string_view> target_triple;
};

// The installation's machine identifier (the host's load_or_create_machine_id),
// asked afresh for every event that is actually sent.
using MachineIdSource = std::function<std::string()>;

// {"error","from_version","kind","machine_id","target_triple","to_version"}
// in that order, compact; an absent member is null.
[[nodiscard]] std::string build_telemetry_body(const TelemetryEvent& event, std::string_view machine_id);

// Without a non-empty VELMORA_API_KEY returns at once, silently. Otherwise
// POSTs the event to VELMORA_API_URL (or the built-in base) followed by
// "/api/telemetry/event", with a 15-second limit, and returns when the
// request has finished or failed. Never retried. A key the client refuses
// to send (plain http to a non-loopback host) is logged at WARN.
void send_telemetry_event(const TelemetryEvent& event, const MachineIdSource& machine_id);

// Writes {"from","to","ts"} to <root>/update-state.json (creating the root).
void record_pending_update(std::string_view from, std::string_view to);

// Settles the marker of the previous run: apply_success when its `to` is the
// running version, else apply_failure "version unchanged after update";
// removes it (even without an API key); then sends online.
void report_pending_update(const MachineIdSource& machine_id);

// INFO "update installed; restart the daemon to apply".
void log_update_installed();

}  // namespace velmora::update
