/*
 * Builds the URLs, user agents and authenticated POST for the cloud calls from environment
 * overrides and built-in constants; no value is kept here between calls.
 */
#include "velmora_update/cloud_api.hpp"

#include "velmora_platform/env.hpp"
#include "velmora_update/build_info.hpp"

namespace velmora::update {

std::string api_base_url() { return platform::env_text("VELMORA_API_URL").value_or(std::string(builtin_api_base())); }

std::optional<std::string> api_key() { return platform::env_text("VELMORA_API_KEY"); }

std::string cloud_url(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

// "x//" gives "x/api/feedback"; a base that is empty or made only of slashes leaves just the path.
std::string feedback_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return cloud_url(base, kFeedbackPath);
}

std::string cloud_user_agent() { return "velmora-daemon/" + std::string(kVersion); }

std::string feedback_user_agent() { return cloud_user_agent() + " (+" + std::string(project_page()) + ")"; }

http::Request cloud_post(std::string url, std::string_view key, std::string body) {
  // `key` is copied into the header, so its view need only last for this call.
  return {.method = http::Method::Post,
          .url = std::move(url),
          .headers = {{"Authorization", "Bearer " + std::string(key), true}, {"Content-Type", "application/json"}},
          .body = std::move(body)};
}

}  // namespace velmora::update
