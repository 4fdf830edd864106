/*
 * Posts one feedback report to the cloud API and turns the reply into either a receipt or a typed
 * error. send_feedback checks the key and kind before any network work, has build_feedback_body
 * serialise the input with its merged context, then classifies the reply by status before parsing
 * it. FeedbackError carries the failure kind, a detail and a status, from which its code, message
 * and caller-fault flag are derived on demand. Nothing is kept between calls.
 */
#include "velmora_daemon/operations/feedback.hpp"

#include "velmora_common/json_read.hpp"

#include <algorithm>

#include "velmora_http/http.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_update/build_info.hpp"
#include "velmora_update/cloud_api.hpp"

namespace velmora::daemon::operations {


namespace {

constexpr std::size_t kBodyExcerptChars = 200;

// The first `n` Unicode scalar values of UTF-8 text (the client has already
// decoded the body, so every sequence is whole).
std::string first_chars(std::string_view text, std::size_t n) {
  // i is a byte offset that next_code_point moves past one whole character, so the cut never
  // splits a sequence: with n = 1, "éa" gives i = 2 and returns "é".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) (void)common::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// Gives the number and its reason, such as "404 Not Found"; a status without a known reason keeps
// its number and gets the placeholder.
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(http::canonical_reason(status).value_or("<unknown status code>"));
}

// A reply that is not an object, a missing member and a non-string member all give an empty
// string, so none of them throws.
std::string member_text(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return {};
  auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view FeedbackError::code() const {
  switch (kind_) {
    case FeedbackErrorKind::NoApiKey:
      return "feedback_no_api_key";
    case FeedbackErrorKind::InvalidKind:
      return "feedback_invalid_kind";
    case FeedbackErrorKind::ClientBuild:
      return "feedback_client_build";
    case FeedbackErrorKind::Network:
      return "feedback_network";
    case FeedbackErrorKind::Unauthorised:
      return "feedback_unauthorised";
    case FeedbackErrorKind::ServerError:
      return "feedback_server_error";
    case FeedbackErrorKind::Parse:
      return "feedback_parse";
  }
  // Every enumerator returns above; this covers only a value outside the enum and keeps the
  // function from ending without a return.
  return "feedback_network";
}

// The remaining kinds (client build, network, server error, parse) give false.
bool FeedbackError::invalid_params() const {
  return kind_ == FeedbackErrorKind::NoApiKey || kind_ == FeedbackErrorKind::InvalidKind ||
         kind_ == FeedbackErrorKind::Unauthorised;
}

std::string FeedbackError::message() const {
  switch (kind_) {
    case FeedbackErrorKind::NoApiKey:
      return "VELMORA_API_KEY is not set; configure your API key to submit feedback";
    case FeedbackErrorKind::InvalidKind:
      return "invalid kind " + detail_ + "; must be one of: bug, issue, feature, suggestion";
    case FeedbackErrorKind::ClientBuild:
      return "build HTTP client: " + detail_;
    case FeedbackErrorKind::Network:
      return "feedback request failed: " + detail_;
    case FeedbackErrorKind::Unauthorised:
      return "401 Unauthorised: check that VELMORA_API_KEY is correct";
    case FeedbackErrorKind::ServerError:
      return "server returned " + status_text(http_status_) + ": " + detail_;
    case FeedbackErrorKind::Parse:
      return "parse feedback response: " + detail_;
  }
  return detail_;
}

nlohmann::json feedback_context(const std::optional<nlohmann::json>& context) {
  nlohmann::json merged = {{"velmora_version", update::kVersion}, {"os", update::kOs}, {"arch", update::kArch}};
  if (context && context->is_object()) {
    // The merge is shallow: a context of {"os": "x"} replaces os and leaves the version and arch
    // defaults, while a nested object replaces the whole value under its name.
    for (const auto& [name, value] : context->items()) merged[name] = value;
  }
  return merged;
}

std::string build_feedback_body(const FeedbackInput& input) {
  nlohmann::json body = {
      {"body", input.body}, {"context", feedback_context(input.context)}, {"kind", input.kind}, {"title", input.title}};
  // The replace handler puts U+FFFD where the text is not valid UTF-8; the default strict handler
  // would throw from dump instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<FeedbackReceipt, FeedbackError> send_feedback(const FeedbackInput& input, std::stop_token stop) {
  const std::string base = update::api_base_url();
  auto key = update::api_key();
  if (!key) return std::unexpected(FeedbackError(FeedbackErrorKind::NoApiKey));
  // The match is exact and case-sensitive, so "Bug" is refused. The refused text travels in the
  // error for message() to quote.
  if (std::ranges::find(kFeedbackKinds, std::string_view(input.kind)) == std::end(kFeedbackKinds))
    return std::unexpected(FeedbackError(FeedbackErrorKind::InvalidKind, input.kind));

  std::string body = build_feedback_body(input);
  auto client = http::make_curl_transport(
      {.user_agent = update::feedback_user_agent(),
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(update::kFeedbackTimeout),
       .max_redirects = 10});
  if (!client) return std::unexpected(FeedbackError(FeedbackErrorKind::ClientBuild, client.error().message()));

  auto request = update::cloud_post(update::feedback_url(base), *key, std::move(body));
  request.stop = std::move(stop);
  auto reply = (*client)->send(request);
  // A reply whose head arrived is classified by its status even when its
  // body then broke off; only reading that body fails.
  const http::Response* head = reply ? &*reply : reply.error().head();
  // Without a head there is no status to judge. A cancelled request counts as Network even if its
  // head had arrived, so a stop is not reported as a server answer.
  if (head == nullptr || (!reply && reply.error().kind() == http::ErrorKind::Cancelled))
    return std::unexpected(FeedbackError(FeedbackErrorKind::Network, reply.error().message()));

  // Must come before the general failure test, which would otherwise report a 401 as ServerError
  // and lose its caller-fault flag.
  if (head->status == 401) return std::unexpected(FeedbackError(FeedbackErrorKind::Unauthorised));
  if (!head->success()) {
    return std::unexpected(FeedbackError(FeedbackErrorKind::ServerError,
                                         reply ? first_chars(reply->text(), kBodyExcerptChars) : "<unreadable body>",
                                         head->status));
  }
  // The status was a success here but the body broke off, so there is no receipt to read.
  if (!reply) return std::unexpected(FeedbackError(FeedbackErrorKind::Parse, reply.error().message()));
  auto read = common::read_json(reply->body);
  if (!read) return std::unexpected(FeedbackError(FeedbackErrorKind::Parse, read.error()));
  const nlohmann::json& value = *read;
  // Only unreadable JSON is an error: a 2xx reply of {} still gives a receipt, with empty id and
  // status.
  FeedbackReceipt receipt{.id = member_text(value, "id"), .status = member_text(value, "status"), .github_url = {}};
  if (value.is_object()) {
    // Stays unset unless it is a string, which lets write_json leave the key out.
    if (auto it = value.find("github_url"); it != value.end() && it->is_string())
      receipt.github_url = it->get<std::string>();
  }
  return receipt;
}

void write_json(common::JsonOut& out, const FeedbackReceipt& r) {
  out.begin_object();
  // Keys are written in the order of these calls, so keeping byte order depends on this sequence.
  if (r.github_url) out.key("github_url").str(*r.github_url);
  out.key("id").str(r.id).key("status").str(r.status).end_object();
}

}  // namespace velmora::daemon::operations
