/*
 * Posts update events to the cloud API and carries the outcome of an update across a restart in a
 * marker file under the root directory. record_pending_update stores the old and the new version;
 * report_pending_update, run by the later process, compares the stored target with its own
 * built-in version, sends success or failure, and removes the marker. Sending is best effort: the
 * functions return nothing, and a failure ends in a log line at most.
 */
#include "velmora_update/telemetry.hpp"

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/json_read.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "velmora_common/fs.hpp"
#include "velmora_http/http.hpp"
#include "velmora_common/log.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/cloud_api.hpp"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora_daemon::telemetry";
constexpr std::string_view kMarker = "update-state.json";

// An absent value becomes JSON null, so its key still appears in the body.
nlohmann::json opt(const std::optional<std::string_view>& v) {
  return v ? nlohmann::json(std::string(*v)) : nlohmann::json(nullptr);
}

// Compact output. Invalid UTF-8 is replaced, where the default handler would throw out of the
// sender.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 and not a huge wrapped number.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::string build_telemetry_body(const TelemetryEvent& event, std::string_view machine_id) {
  // nlohmann objects keep their keys sorted, which is the order wanted here.
  nlohmann::json body = {{"error", opt(event.error)},
                         {"from_version", opt(event.from_version)},
                         {"kind", std::string(event.kind)},
                         {"machine_id", std::string(machine_id)},
                         {"target_triple", opt(event.target_triple)},
                         {"to_version", opt(event.to_version)}};
  return dump(body);
}

void send_telemetry_event(const TelemetryEvent& event, const MachineIdSource& machine_id) {
  auto key = api_key();
  // Leaves before the machine id source is called, so without a key no id is looked up.
  if (!key || key->empty()) return;
  const std::string base = api_base_url();
  // An unset source gives an empty id, and the event is still sent.
  const std::string id = machine_id ? machine_id() : std::string();
  std::string body = build_telemetry_body(event, id);
  auto client =
      http::make_curl_transport({.user_agent = cloud_user_agent(), .timeout = kTelemetryTimeout, .max_redirects = 10});
  if (!client) {
    VLOG_DEBUG(kLog, "could not build telemetry HTTP client; event dropped",
               log::disp("error", client.error().message()));
    return;
  }
  auto r = (*client)->send(cloud_post(cloud_url(base, kTelemetryPath), *key, std::move(body)));
  // The body is not read, so one that breaks off after the head changes nothing.
  const http::Response* head = r ? &*r : r.error().head();
  // Null means that no response head arrived. This happens only when `r` holds an error, so
  // reading r.error() below is valid.
  if (head == nullptr) {
    // This refusal follows from the configured base URL, so it would recur with each event until
    // that changes; other failures are logged at debug level only.
    if (r.error().kind() == http::ErrorKind::InsecureSecret) {
      VLOG_WARN(kLog, "telemetry event not sent: the API key goes only over https or to a loopback host",
                log::disp("error", r.error().message()), log::disp("kind", event.kind));
    } else {
      VLOG_DEBUG(kLog, "telemetry event send failed; dropped", log::disp("error", r.error().message()),
                 log::disp("kind", event.kind));
    }
    return;
  }
  if (head->success()) {
    VLOG_DEBUG(kLog, "telemetry event accepted", log::disp("kind", event.kind), log::num("status", head->status));
  } else {
    VLOG_DEBUG(kLog, "telemetry event rejected", log::disp("kind", event.kind), log::num("status", head->status));
  }
}

void record_pending_update(std::string_view from, std::string_view to) {
  auto root = paths::root_dir();
  if (!root) {
    VLOG_WARN(kLog, "could not resolve update-state path; pending update not recorded");
    return;
  }
  const fs::path path = *root / kMarker;
  std::error_code ec;
  // A directory that already exists is not an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    VLOG_WARN(kLog, "could not create velmora root for update-state; pending update not recorded",
              log::disp("error", ec.message()));
    return;
  }
  nlohmann::json marker = {{"from", std::string(from)}, {"to", std::string(to)}, {"ts", unix_now()}};
  std::string bytes;
  // Unlike dump() above, the plain call throws on invalid UTF-8, so a damaged version text is not
  // recorded at all instead of being stored altered.
  try {
    bytes = marker.dump();
  } catch (const nlohmann::json::exception& e) {
    VLOG_WARN(kLog, "could not serialise update-state; pending update not recorded", log::disp("error", e.what()));
    return;
  }
  // Through a temporary sibling, so a crash never leaves half a marker.
  if (auto w = common::write_file_atomic(path, bytes); !w) {
    VLOG_WARN(kLog, "could not write update-state; pending update not recorded", log::disp("error", w.error().text()),
              log::path("path", path));
  }
}

// A missing root or an unreadable marker skips straight to the "online" event at the end.
void report_pending_update(const MachineIdSource& machine_id) {
  if (auto root = paths::root_dir()) {
    const fs::path path = *root / kMarker;
    if (auto bytes = common::read_file(path)) {
      std::error_code ignored;
      nlohmann::json marker;
      if (auto read = common::read_json(*bytes)) {
        marker = std::move(*read);
      } else {
        VLOG_WARN(kLog, "could not parse update-state; clearing marker", log::disp("error", read.error()));
        fs::remove(path, ignored);
        // The discarded type serves as the flag for "did not parse", so the outcome events below
        // are skipped once the marker has been removed.
        marker = nlohmann::json::value_t::discarded;
      }
      if (!marker.is_discarded()) {
        // Anything but a string member of an object reads as empty text, so a marker of unexpected
        // shape does not throw.
        auto member = [&](const char* name) {
          if (marker.is_object()) {
            auto it = marker.find(name);
            if (it != marker.end() && it->is_string()) return it->get<std::string>();
          }
          return std::string();
        };
        const std::string from = member("from");
        const std::string to = member("to");
        // After an update from 1.0.0 to 1.1.0, a process built as 1.1.0 reports success and one
        // still built as 1.0.0 reports failure. The match is on exact text, so
        // record_pending_update must be given `to` in the form of kVersion: "v1.1.0" would not
        // equal "1.1.0".
        if (to == kVersion) {
          send_telemetry_event(
              {.kind = "apply_success", .from_version = from, .to_version = to, .target_triple = kTargetTriple},
              machine_id);
        } else {
          send_telemetry_event({.kind = "apply_failure",
                                .from_version = from,
                                .to_version = to,
                                .error = "version unchanged after update",
                                .target_triple = kTargetTriple},
                               machine_id);
        }
        // Removed whether or not the event got through, so a failed send is not repeated at the
        // next start. If the process ends before this line, the marker stays and the outcome is
        // reported again.
        fs::remove(path, ignored);
      }
    }
  }
  // Sent on each call, with or without a marker, and after any outcome event.
  send_telemetry_event({.kind = "online", .to_version = kVersion, .target_triple = kTargetTriple}, machine_id);
}

// Only writes a log line; the new binary takes effect when the daemon is next started.
void log_update_installed() {
  VLOG_INFO("velmora_daemon::autoupdate", "update installed; restart the daemon to apply");
}

}  // namespace velmora::update
