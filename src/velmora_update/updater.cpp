/*
 * Asks a release channel whether a newer version exists and downloads it, handing out the bytes
 * only after signature and digest have both passed. create() validates the key and the running
 * version and builds two HTTP clients that differ only in their body limit. check_for_update()
 * turns the manifest into an UpdateInfo, which the caller passes on to download_and_verify().
 * Requests of both steps go through fetch(), which applies the shared stop token and turns
 * transport failures and error statuses into Network errors.
 */
#include "velmora_update/updater.hpp"

#include "velmora_common/log.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::update {


namespace {
constexpr std::string_view kLog = "velmora_daemon::update";
}

std::string update_base_url() {
  return platform::env_text("VELMORA_UPDATE_URL").value_or(std::string(builtin_release_base()));
}

// A base of "base//" and the name "latest.json" give "base/latest.json"; an empty base gives
// "/latest.json". The name is appended as it stands, so a complete URL in the manifest would end
// up behind the base too.
std::string join_url(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

std::string updater_user_agent() {
  return "velmora-daemon/" + std::string(kVersion) + " (self-update; +" + std::string(project_page()) + ")";
}

std::expected<Updater, UpdateError> Updater::create(std::string base_url, UpdaterOptions options) {
  auto key = ReleaseKey::from_bytes(options.public_key);
  if (!key) return std::unexpected(key.error());
  auto current = parse_version(kVersion);
  if (!current) return std::unexpected(UpdateError(UpdateErrorKind::Semver, current.error()));
  // Captures the options by reference, so it may run only while they are intact; the stop token is
  // moved out of them after both clients exist.
  auto build = [&](std::uint64_t cap) {
    return http::make_curl_transport({.user_agent = updater_user_agent(),
                                      .connect_timeout = options.connect_timeout,
                                      .stall_timeout = options.stall_timeout,
                                      .max_body_bytes = cap,
                                      .max_redirects = options.max_redirects});
  };
  // Manifest and signature share the small limit (1 MiB by default), so only the tarball client
  // accepts a body of up to 512 MiB.
  auto meta = build(options.max_metadata_bytes);
  if (!meta) return std::unexpected(UpdateError::network(meta.error().message()));
  auto artifact = build(options.max_tarball_bytes);
  if (!artifact) return std::unexpected(UpdateError::network(artifact.error().message()));
  return Updater(std::move(base_url), std::move(*current), *key, std::move(*meta), std::move(*artifact),
                 std::move(options.stop));
}

std::expected<std::string, UpdateError> Updater::fetch(const http::HttpTransport& client,
                                                       const std::string& url) const {
  auto r = client.send({.url = url, .stop = stop_});
  if (!r) return std::unexpected(UpdateError::network(r.error().message()));
  // A status outside 400 to 599 counts as success here and its body is returned. A 404 is reported
  // as a "client" error and a 503 as a "server" error, with the number standing alone when no
  // canonical reason is known.
  if (r->status >= 400 && r->status <= 599) {
    std::string status = std::to_string(r->status);
    if (auto reason = http::canonical_reason(r->status)) {
      status += ' ';
      status += *reason;
    }
    const char* side = r->status < 500 ? "client" : "server";
    // The text names the URL carried by the response, not the one passed in.
    return std::unexpected(
        UpdateError::network("HTTP status " + std::string(side) + " error (" + status + ") for url (" + r->url + ")"));
  }
  return std::move(r->body);
}

std::expected<std::optional<UpdateInfo>, UpdateError> Updater::check_for_update() const {
  auto body = fetch(*meta_, join_url(base_url_, "latest.json"));
  if (!body) return std::unexpected(body.error());
  auto manifest = decode_manifest(*body);
  // A manifest that can't be decoded is reported as Network, not as Json.
  if (!manifest) return std::unexpected(UpdateError::network("error decoding response body: " + manifest.error()));
  const std::string current = format_version(current_);
  if (!is_newer_version(current, manifest->version)) {
    VLOG_DEBUG(kLog, "already up-to-date", log::disp("current", current), log::disp("remote", manifest->version));
    return std::optional<UpdateInfo>();
  }
  auto version = parse_version(strip_v_prefix(manifest->version));
  if (!version) return std::unexpected(UpdateError(UpdateErrorKind::Semver, version.error()));
  // Looked up only once the release is known to be newer, so a release without an artifact for
  // this triple is no error while the daemon is up to date.
  auto artifact = find_target_artifact(manifest->targets, kTargetTriple);
  if (!artifact) return std::unexpected(UpdateError::no_artifact(std::string(kTargetTriple)));
  return std::optional<UpdateInfo>(UpdateInfo{join_url(base_url_, artifact->tarball),
                                              join_url(base_url_, artifact->sig), artifact->sha256,
                                              std::move(*version)});
}

std::expected<std::string, UpdateError> Updater::download_and_verify(const UpdateInfo& info) const {
  auto tarball = fetch(*artifact_, info.tarball_url);
  if (!tarball) return std::unexpected(tarball.error());
  auto sig = fetch(*meta_, info.signature_url);
  if (!sig) return std::unexpected(sig.error());
  // Must come before the span is built: its extent is fixed at 64, so a shorter body would be read
  // past its end. A body of 88 bytes, for instance, fails here with its length in the message.
  if (sig->size() != 64) return std::unexpected(UpdateError::signature_length(sig->size()));
  std::span<const std::uint8_t, 64> sig_bytes(reinterpret_cast<const std::uint8_t*>(sig->data()), 64);
  if (!verify_signature(*tarball, sig_bytes, key_)) return std::unexpected(UpdateError::signature_verification());
  if (!sha256_matches(*tarball, info.expected_sha256)) return std::unexpected(UpdateError::sha256_mismatch());
  VLOG_INFO(kLog, "artifact downloaded; Ed25519 signature and SHA-256 verified",
            log::disp("version", info.version_text()), log::num("bytes", static_cast<std::uint64_t>(tarball->size())));
  return std::move(*tarball);
}

}  // namespace velmora::update
