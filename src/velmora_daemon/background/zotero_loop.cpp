#include "velmora_daemon/background/zotero_loop.hpp"

#include "velmora_common/json_read.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "velmora_cite/citekey.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/secrets.hpp"
#include "velmora_cite/zotero_client.hpp"
#include "velmora_cite/zotero_import.hpp"
#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_http/http.hpp"
#include "velmora_common/log.hpp"
#include "velmora_daemon/background/auto_update_mode.hpp"
#include "velmora_daemon/background/interval_timer.hpp"
#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon::background {

namespace fs = std::filesystem;

namespace {

// Hands every request of the wrapped client the tick's stop token, so a stop
// ends a pull in flight instead of waiting out its time limit.
class StoppableTransport final : public http::HttpTransport {
 public:
  StoppableTransport(cite::ZoteroClient inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  std::expected<http::Response, http::HttpError> send(const http::Request& request) const override {
    if (inner_.http() == nullptr) return std::unexpected(http::HttpError(http::ErrorKind::Transport, "no HTTP client"));
    http::Request r = request;
    r.stop = stop_;
    return inner_.http()->send(r);
  }

 private:
  cite::ZoteroClient inner_;
  std::stop_token stop_;
};

struct Endpoint {
  std::string base_url;
  std::string user_id;
  std::string api_key;  // secret
};

std::expected<Endpoint, std::string> zotero_endpoint(const fs::path& secrets_path) {
  // A base URL in the environment means a test or private server: its
  // credentials come from the environment alone, empty ones included.
  if (auto base = platform::env_text("ZOTERO_BASE_URL")) {
    return Endpoint{std::move(*base), platform::env_text(cite::kZoteroUserIdEnv).value_or("0"),
                    platform::env_text(cite::kZoteroApiKeyEnv).value_or("")};
  }
  auto creds = cite::resolve_zotero_credentials(secrets_path);
  if (!creds) return std::unexpected(creds.error().message());
  return Endpoint{std::string(cite::kZoteroDefaultBaseUrl), std::move(creds->user_id), std::move(creds->api_key)};
}

std::expected<ZoteroTickCounts, std::string> run_tick(const fs::path& library_dir, const fs::path& secrets_path,
                                                      const std::stop_token& stop) {
  auto library = cite::open_library(library_dir);
  if (!library) return std::unexpected(library.error().message());

  auto endpoint = zotero_endpoint(secrets_path);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto plain = cite::new_zotero_client(endpoint->base_url, endpoint->user_id, endpoint->api_key);
  std::string base = plain.base_url();
  cite::ZoteroClient client(std::move(base), endpoint->user_id, endpoint->api_key,
                            std::make_shared<StoppableTransport>(std::move(plain), stop));

  // Every page, not only the first: the stored version moves to the
  // library's version, so an item left unread now would never come again.
  auto pull = cite::zotero_pull(client, read_zotero_sync_state(library_dir));
  if (!pull) return std::unexpected(pull.error().message());

  ZoteroTickCounts counts;
  counts.version = pull->version;
  if (!pull->items.empty()) {
    // The library is read once for the whole pull; each entry written joins
    // what was read. An item edited in Zotero comes back in a later pull; an
    // entry linked to it already holds it, with or without a DOI or ISBN to
    // match on (entries that do not read link nothing).
    auto scan = cite::CitekeyScan::of(library_dir);
    for (const auto& item : pull->items) {
      if (scan.linked_zotero_items().contains(item.key)) {
        ++counts.existing;
        continue;
      }
      auto imported = cite::import_zotero_item(library_dir, scan, item);
      if (!imported) {
        ++counts.skipped;
        continue;
      }
      if (*imported == cite::ImportOutcome::Imported) ++counts.imported;
      else ++counts.existing;
    }
  }

  auto written = common::write_file_atomic(library_dir / kZoteroSyncStateFile, zotero_sync_state_text(counts.version));
  if (!written) return std::unexpected(written.error().text());
  return counts;
}

}  // namespace

std::expected<std::optional<ZoteroLoopSettings>, common::ErrorChain> zotero_loop_start() {
  const auto secs = parse_interval_secs(platform::env_text("VELMORA_ZOTERO_POLL_SECS"));
  if (!secs) return std::optional<ZoteroLoopSettings>();
  auto library = paths::library_dir();
  if (!library) return std::unexpected(std::move(library.error()));
  auto secrets = paths::secrets_path();
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  VLOG_INFO("velmora_daemon", "starting background Zotero sync loop", log::num("secs", *secs));
  return ZoteroLoopSettings{
      .interval = saturating_seconds(*secs), .library_dir = std::move(*library), .secrets_path = std::move(*secrets)};
}

std::string zotero_sync_state_text(std::uint64_t last_pull_version) {
  return "{\n  \"last_pull_version\": " + std::to_string(last_pull_version) + "\n}";
}

std::optional<std::uint64_t> read_zotero_sync_state(const fs::path& library_dir) {
  auto text = common::read_file(library_dir / kZoteroSyncStateFile);
  if (!text) return std::nullopt;
  auto read = common::read_json(*text);
  if (!read || !read->is_object()) return std::nullopt;
  const auto& doc = *read;
  auto it = doc.find("last_pull_version");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::expected<ZoteroTickCounts, std::string> zotero_sync_tick(const fs::path& library_dir, const fs::path& secrets_path,
                                                              std::stop_token stop) {
  auto counts = run_tick(library_dir, secrets_path, stop);
  if (!counts) {
    // A stop is the process going away, not a failure worth a line.
    if (!stop.stop_requested())
      VLOG_WARN(kZoteroSyncLogTarget, "zotero sync tick failed; will retry", log::disp("error", counts.error()));
    return counts;
  }
  VLOG_INFO(kZoteroSyncLogTarget, "zotero incremental sync", log::num("imported", counts->imported),
            log::num("existing", counts->existing), log::num("skipped", counts->skipped),
            log::num("version", counts->version));
  return counts;
}

void zotero_sync_loop(std::stop_token stop, const ZoteroLoopSettings& settings) {
  IntervalTimer timer(settings.interval);
  while (timer.wait_next(stop)) (void)zotero_sync_tick(settings.library_dir, settings.secrets_path, stop);
}

}  // namespace velmora::daemon::background
