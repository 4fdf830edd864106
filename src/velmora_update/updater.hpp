#pragma once
// The release-channel client: manifest check and verified download. An
// `Updater` is built for one attempt or one status call; it reads no setting
// after it is built. Blocking; one `Updater` may be used from one thread at
// a time, and separate updaters share nothing.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_http/http.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/manifest.hpp"
#include "velmora_update/semver.hpp"
#include "velmora_update/update_error.hpp"
#include "velmora_update/verify.hpp"

namespace velmora::update {

// Limits keep a stalled or huge download from holding update_status or the
// auto-update loop forever; there is no whole-request time limit, so a slow
// but steady download of a large release still finishes.
struct UpdaterOptions {
  std::array<std::uint8_t, 32> public_key = release_public_key();
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_tarball_bytes = 512ull << 20;
  std::uint64_t max_metadata_bytes = 1ull << 20;  // manifest and signature
  std::uint32_t max_redirects = 10;
  // Ends a request in flight (and so the attempt) when stop is requested.
  std::stop_token stop;
};

struct UpdateInfo {
  std::string tarball_url;
  std::string signature_url;
  std::string expected_sha256;  // as written in the manifest
  Version version;              // the manifest's version, leading "v"s removed
  // The release version as reported (telemetry, marker, update_status).
  [[nodiscard]] std::string version_text() const { return format_version(version); }
};

// VELMORA_UPDATE_URL when set and valid UTF-8 (used as given, even empty),
// else the built-in release channel. Read afresh at each call.
[[nodiscard]] std::string update_base_url();

// `base` without every trailing "/", then "/" and `name` unchanged.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view name);

class Updater {
 public:
  // InvalidPublicKey when the key is no curve point; Network when the HTTP
  // client can't be built.
  [[nodiscard]] static std::expected<Updater, UpdateError> create(std::string base_url, UpdaterOptions options = {});

  // Fetches `<base>/latest.json`. Absent when the release is not newer than
  // the running version (or its version is no semantic version; logged at
  // DEBUG "already up-to-date"). Network for a send failure, a 4xx/5xx
  // status or a body that is no valid manifest; NoArtifact when a newer
  // release has nothing for this target triple.
  [[nodiscard]] std::expected<std::optional<UpdateInfo>, UpdateError> check_for_update() const;

  // Downloads tarball and signature, then checks the signature (length,
  // then Ed25519) before the digest. Returns the verified tarball bytes.
  [[nodiscard]] std::expected<std::string, UpdateError> download_and_verify(const UpdateInfo& info) const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const Version& current_version() const { return current_; }

 private:
  Updater(std::string base, Version current, ReleaseKey key, std::shared_ptr<const http::HttpTransport> meta,
          std::shared_ptr<const http::HttpTransport> artifact, std::stop_token stop)
      : base_url_(std::move(base)),
        current_(std::move(current)),
        key_(key),
        meta_(std::move(meta)),
        artifact_(std::move(artifact)),
        stop_(std::move(stop)) {}

  [[nodiscard]] std::expected<std::string, UpdateError> fetch(const http::HttpTransport& http,
                                                              const std::string& url) const;

  std::string base_url_;
  Version current_;
  ReleaseKey key_;
  std::shared_ptr<const http::HttpTransport> meta_;
  std::shared_ptr<const http::HttpTransport> artifact_;
  std::stop_token stop_;
};

// The updater's user agent: "velmora-daemon/<version> (self-update; +<page>)".
[[nodiscard]] std::string updater_user_agent();

}  // namespace velmora::update
