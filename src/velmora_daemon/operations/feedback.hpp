#pragma once
// Filing feedback with the cloud API (the report_feedback tool): checks,
// the request with its merged context, and the receipt. Each call builds
// its own HTTP client (30-second limit) and keeps nothing. The key is sent
// only over https or plain http to a loopback host; a refusal is a Network
// error naming it. Blocking; safe from several threads.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmora_common/json_out.hpp"

namespace velmora::daemon::operations {

inline constexpr std::string_view kFeedbackKinds[] = {"bug", "issue", "feature", "suggestion"};

struct FeedbackInput {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<nlohmann::json> context;  // used only when it is an object
};

struct FeedbackReceipt {
  std::string id;
  std::string status;
  std::optional<std::string> github_url;
};

enum class FeedbackErrorKind : std::uint8_t {
  NoApiKey,
  InvalidKind,
  ClientBuild,
  Network,
  Unauthorised,
  ServerError,
  Parse,
};

class FeedbackError {
 public:
  FeedbackError(FeedbackErrorKind kind, std::string detail = {}, int http_status = 0)
      : kind_(kind), detail_(std::move(detail)), http_status_(http_status) {}

  [[nodiscard]] FeedbackErrorKind kind() const { return kind_; }
  // InvalidKind: the supplied kind; ServerError: the body's first 200
  // characters; otherwise the client library's text (or empty).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] int http_status() const { return http_status_; }  // ServerError only
  // "feedback_no_api_key", "feedback_invalid_kind", ...
  [[nodiscard]] std::string_view code() const;
  // True for the caller's own faults (key, kind, refused key).
  [[nodiscard]] bool invalid_params() const;
  [[nodiscard]] std::string message() const;

 private:
  FeedbackErrorKind kind_;
  std::string detail_;
  int http_status_;
};

// The defaults velmora_version, os and arch, then every member of `context`
// when it is an object (caller keys win); anything else is dropped.
[[nodiscard]] nlohmann::json feedback_context(const std::optional<nlohmann::json>& context);

// {"body","context","kind","title"} as compact JSON, keys in byte order.
[[nodiscard]] std::string build_feedback_body(const FeedbackInput& input);

// Reads VELMORA_API_URL and VELMORA_API_KEY, checks the key (present and
// valid UTF-8; empty is sent as it is) before the kind, POSTs to
// `<base without trailing "/">/api/feedback` and reads the receipt from a
// 2xx reply. `stop` ends the request (a Network error).
[[nodiscard]] std::expected<FeedbackReceipt, FeedbackError> send_feedback(const FeedbackInput& input,
                                                                          std::stop_token stop = {});

// {"github_url"?, "id", "status"}, keys in byte order.
void write_json(common::JsonOut& out, const FeedbackReceipt& receipt);

}  // namespace velmora::daemon::operations
