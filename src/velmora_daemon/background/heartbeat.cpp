/*
 * Posts a small JSON status to the cloud API at a fixed interval. heartbeat_start gathers the key,
 * base address, interval and machine identifier once, and heartbeat_loop builds one HTTP client
 * that its ticks share. The payload is put together again for each tick, so the host name, update
 * mode and start time are current while the settings stay fixed. A failed tick carries nothing
 * over to the next.
 */
#include "velmora_daemon/background/heartbeat.hpp"

#include <nlohmann/json.hpp>

#include "velmora_common/log.hpp"
#include "velmora_daemon/background/auto_update_mode.hpp"
#include "velmora_daemon/background/background_tasks.hpp"
#include "velmora_daemon/background/interval_timer.hpp"
#include "velmora_daemon/background/machine_id.hpp"
#include "velmora_platform/env.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/cloud_api.hpp"

namespace velmora::daemon::background {


namespace {

constexpr std::string_view kTarget = "velmora_daemon::heartbeat";

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(http::canonical_reason(status).value_or("<unknown status code>"));
}

}  // namespace

HeartbeatPayload current_heartbeat_payload(std::string machine_id) {
  auto host = platform::env_text("COMPUTERNAME");
  // HOSTNAME is asked only when the first lookup gives no value at all; an empty COMPUTERNAME
  // still wins.
  if (!host) host = platform::env_text("HOSTNAME");
  return {.arch = std::string(update::kArch),
          .auto_update_mode = std::string(to_text(auto_update_mode_from_env())),
          .hostname = std::move(host),
          .machine_id = std::move(machine_id),
          .os = std::string(update::kOs),
          .started_at = process_started_at(),
          .version = std::string(update::kVersion)};
}

std::string build_heartbeat_body(const HeartbeatPayload& p) {
  // nlohmann objects keep their keys sorted by bytes: the order wanted.
  nlohmann::json body = {{"arch", p.arch},
                         {"auto_update_mode", p.auto_update_mode},
                         {"hostname", p.hostname ? nlohmann::json(*p.hostname) : nlohmann::json(nullptr)},
                         {"machine_id", p.machine_id},
                         {"os", p.os},
                         {"started_at", p.started_at ? nlohmann::json(*p.started_at) : nlohmann::json(nullptr)},
                         {"version", p.version}};
  // Environment text and the identifier end up in this body. With the replace handler, invalid
  // UTF-8 becomes U+FFFD, where the default strict handler would make dump throw and so end the
  // loop. The indent of -1 keeps the output on one line.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HeartbeatSettings> heartbeat_start() {
  // Checked before anything else, so a process without a key doesn't create a machine identifier
  // on this path.
  auto key = platform::env_nonempty("VELMORA_API_KEY");
  if (!key) return std::nullopt;
  HeartbeatSettings s{
      .api_base_url = update::api_base_url(), .api_key = std::move(*key), .machine_id = {}, .interval = {}};
  const std::uint64_t secs = interval_secs_from_env("VELMORA_HEARTBEAT_SECS", kDefaultHeartbeatSecs);
  s.interval = saturating_seconds(secs);
  s.machine_id = load_or_create_machine_id();
  VLOG_INFO("velmora_daemon", "starting heartbeat loop", log::num("interval_secs", secs),
            log::disp("machine_id", s.machine_id));
  return s;
}

void heartbeat_tick(const http::HttpTransport& client, const HeartbeatSettings& settings, std::stop_token stop) {
  auto request = update::cloud_post(update::cloud_url(settings.api_base_url, update::kHeartbeatPath), settings.api_key,
                                    build_heartbeat_body(current_heartbeat_payload(settings.machine_id)));
  request.stop = std::move(stop);
  auto r = client.send(request);
  // The body is never read, so one that breaks off after the head changes nothing.
  const http::Response* head = r ? &*r : r.error().head();
  // A received head decides the outcome even when the request then failed: a 200 whose body breaks
  // off still counts as accepted. Cancellation is the exception, so a stop in the middle of an
  // answer is not taken for a result. A null head means that r holds an error, which makes
  // r.error() valid in this branch.
  if (head == nullptr || (!r && r.error().kind() == http::ErrorKind::Cancelled)) {
    if (r.error().kind() == http::ErrorKind::Cancelled) return;
    // The client's texts never carry the key, a refusal to send it included.
    VLOG_WARN(kTarget, "heartbeat tick failed; will retry", log::disp("error", r.error().message()));
    return;
  }
  if (head->success()) {
    VLOG_DEBUG(kTarget, "heartbeat accepted", log::num("status", head->status));
    return;
  }
  // The exchange itself may have succeeded here, leaving no client error to show, so the text is
  // made from the status, such as "404 Not Found".
  VLOG_WARN(kTarget, "heartbeat tick failed; will retry",
            log::disp("error", "heartbeat rejected: HTTP " + status_text(head->status)));
}

void heartbeat_loop(std::stop_token stop, const HeartbeatSettings& settings) {
  auto client = http::make_curl_transport(
      {.user_agent = update::cloud_user_agent(),
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(update::kHeartbeatTimeout),
       .max_redirects = 10});
  // Without a client the loop ends for good; no later tick tries to build one.
  if (!client) {
    VLOG_WARN(kTarget, "could not build heartbeat HTTP client; heartbeat disabled",
              log::disp("error", client.error().message()));
    return;
  }
  // Ticks run on this thread, so a slow request delays the next one and never overlaps it.
  IntervalTimer timer(settings.interval);
  while (timer.wait_next(stop)) heartbeat_tick(**client, settings, stop);
}

}  // namespace velmora::daemon::background
