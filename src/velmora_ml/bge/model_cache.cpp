/*
 * Locates the model cache and fills it one file at a time from the hub. A caller combines
 * model_cache_dir and model_dir_name into a directory, then passes it with hub_base_url's result
 * to fetch_bge_model_file. That function returns early when the file's name is already taken;
 * otherwise it downloads to a temporary sibling and renames it, so the final name appears only
 * after a successful response.
 */
#include "velmora_ml/bge/model_cache.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_http/http.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::ml::bge {

namespace {


constexpr std::string_view kLogTarget = "velmora_ml::bge";

// A variable counts when present, valid UTF-8 and not empty.
std::optional<std::string> setting(const char* name) {
  // An unset, empty or malformed variable gives nullopt, which lets the caller fall back to its
  // default.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

MlError io_error(const std::error_code& ec) { return MlError::io(common::IoError::from(ec)); }

}  // namespace

std::expected<std::filesystem::path, MlError> model_cache_dir() {
  if (auto dir = paths::model_cache_dir()) return *dir;
  return std::unexpected(MlError::protocol("no cache dir available"));
}

// Both separators would be awkward in a single directory name. The mapping is not reversible:
// "a/b" and "a:b" both become "a--b".
std::string model_dir_name(std::string_view model_id) {
  std::string out;
  for (char c : model_id) {
    if (c == '/' || c == ':') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::string hub_base_url() {
  std::string url = setting(kModelHubEnv).value_or(std::string(kDefaultHubUrl));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::expected<std::filesystem::path, MlError> fetch_bge_model_file(const std::filesystem::path& model_dir,
                                                                  std::string_view model_id, std::string_view file_name,
                                                                  std::string_view hub_url) {
  std::error_code ec;
  std::filesystem::create_directories(model_dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::filesystem::path dest = model_dir / std::string(file_name);
  // symlink_status does not follow links, so even a dangling link counts as present and is
  // returned without a download.
  if (std::filesystem::symlink_status(dest, ec).type() != std::filesystem::file_type::not_found) return dest;

  std::string url = std::string(hub_url) + "/" + std::string(model_id) + "/resolve/main/" + std::string(file_name);
  VLOG_INFO(kLogTarget, "downloading " + std::string(file_name), log::disp("url", url));

  // The hub answers with a redirect to its file store.
  http::ClientOptions options;
  options.stall_timeout = kDownloadStallLimit;
  options.max_redirects = 10;
  auto transport = http::make_curl_transport(options);
  if (!transport) return std::unexpected(MlError::protocol("hf download " + url + ": " + transport.error().message()));

  http::Request request;
  request.url = url;
  // A sibling shares the destination's directory, so the final rename stays within one file system
  // and replaces the name in one step.
  request.body_to_file = common::temp_sibling(dest);
  auto response = (*transport)->send(request);
  if (!response) {
    const http::HttpError& e = response.error();
    // A File error is a local disk problem and becomes Io. The next three are reported as a body
    // that broke off, and the rest as a failed request.
    switch (e.kind()) {
      case http::ErrorKind::File: return std::unexpected(MlError::io(common::IoError::other(e.message())));
      case http::ErrorKind::Transport:
      case http::ErrorKind::Stalled:
      case http::ErrorKind::TooLarge: return std::unexpected(MlError::protocol("download chunk: " + e.message()));
      default: return std::unexpected(MlError::protocol("hf download " + url + ": " + e.message()));
    }
  }
  if (!response->success()) {
    // The standard phrase, as the status is shown elsewhere; the server's own
    // phrase only for codes that have none.
    std::string reason(http::canonical_reason(response->status).value_or(response->reason));
    std::string status = std::to_string(response->status) + (reason.empty() ? "" : " " + reason);
    return std::unexpected(MlError::protocol("hf " + url + " returned " + status));
  }
  // The transport synced the body; the rename and its folder are synced here.
  if (auto renamed = common::rename_durably(*request.body_to_file, dest); !renamed) {
    // The result of this cleanup is ignored, so the caller sees the rename's error and not one
    // from the removal.
    std::filesystem::remove(*request.body_to_file, ec);
    return std::unexpected(MlError::io(common::IoError::from_errno(renamed.error().err)));
  }
  return dest;
}

}  // namespace velmora::ml::bge
