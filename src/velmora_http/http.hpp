#pragma once
// HTTP client shared by the fetchers, the Zotero client, Unpaywall, the
// updater and the cloud API senders. Callers hold a `HttpTransport`; the
// libcurl one is made by `make_curl_transport`, and tests either fake the
// interface or aim their base URLs at a fake server on 127.0.0.1.
//
// Secrets. A header marked `secret` (and always Authorization,
// Proxy-Authorization and Cookie) is
//   - refused over plain http unless the host is loopback (the whole request
//     fails with `InsecureSecret` before anything is sent);
//   - sent only to the origin (scheme, host, port) of the original request:
//     a redirect elsewhere drops it;
//   - never part of an error text. Error texts name URLs without userinfo.
//
// Redirects are returned to the caller unless `max_redirects` > 0. When
// followed, at most that many hops are taken, only to http or https, never
// from https down to http; 301/302 turn a POST into a GET, 303 turns any
// method into a GET, 307/308 keep method and body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

struct Header {
  std::string name;
  std::string value;
  bool secret = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in order. Names must be HTTP tokens; values may hold no control
  // character other than tab (so nothing can smuggle a second header).
  std::vector<Header> headers;
  // Sent for every method when not empty (and as an empty body for POST,
  // PUT and PATCH). Give the Content-Type as a header.
  std::string body;
  // When set, the body of a 2xx final response is streamed into this file
  // (created or truncated) instead of `Response::body`. On any failure the
  // file is removed. Other statuses keep their body in memory.
  std::optional<std::filesystem::path> body_to_file;
  // Checked while the request runs; a stop ends it with `Cancelled`.
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::string reason;            // as the server sent it; empty over HTTP/2
  std::vector<Header> headers;   // of the final response, in order
  std::string body;              // empty when streamed to a file
  std::uint64_t body_bytes = 0;  // bytes received for the final body
  std::string url;               // the final URL, after any redirects

  [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
  // The first value of the header `name` (ASCII case-insensitive), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The body decoded by the charset its Content-Type names (UTF-8 when none
  // or unknown); undecodable bytes become U+FFFD, so this never fails.
  [[nodiscard]] std::string text() const;
};

struct ClientOptions {
  std::string user_agent;
  // Whole request, first connect to the end of the last body, all hops.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fails a request that receives (and sends) no byte for this long.
  std::optional<std::chrono::seconds> stall_timeout;
  // Largest body accepted; a longer one fails with `TooLarge`.
  std::optional<std::uint64_t> max_body_bytes;
  std::uint32_t max_redirects = 0;
};

enum class ErrorKind : std::uint8_t {
  InvalidRequest,  // URL that does not parse or is not http(s), bad header
  InsecureSecret,  // secret header over plain http to a non-loopback host
  Connect,         // name resolution or connection refused
  Timeout,         // whole-request or connect time limit
  Stalled,         // no byte for `stall_timeout`
  TooLarge,        // body above `max_body_bytes`
  Redirect,        // too many hops, a downgrade to http, a non-http target
  Transport,       // any other network, TLS or protocol failure
  File,            // `body_to_file` could not be written
  Cancelled,       // the request's stop token fired
};

class HttpError {
 public:
  HttpError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // The final response whose status line and headers had arrived when the
  // request failed (its body holds what came of it), or null when none had:
  // a body that broke off, timed out or grew too large after the head.
  [[nodiscard]] const Response* head() const { return head_ ? &*head_ : nullptr; }
  void set_head(Response head) { head_ = std::move(head); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<Response> head_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One request, following redirects as the transport's options say. Any
  // status is a response; only a request that got no final response is an
  // error. Thread-safe: one transport may serve many requests at once.
  [[nodiscard]] virtual std::expected<Response, HttpError> send(const Request& request) const = 0;
};

// A libcurl transport that reuses its connections between requests. Fails
// with `InvalidRequest` when the user agent is no valid header value.
[[nodiscard]] std::expected<std::shared_ptr<const HttpTransport>, HttpError> make_curl_transport(ClientOptions options);

// The standard reason phrase of a status code ("Not Found"), if it has one.
[[nodiscard]] std::optional<std::string_view> canonical_reason(int status);

// `bytes` decoded by the charset of `content_type` as `Response::text` does;
// a byte-order mark overrides the label.
[[nodiscard]] std::string decode_text(std::string_view bytes, std::string_view content_type);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The redirect rule: absent when a hop from `from_url` to `to_url` may be
// followed, else the `Redirect` error naming the refused target.
[[nodiscard]] std::optional<HttpError> refuse_redirect(std::string_view from_url, std::string_view to_url);

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) and `keep` as
// %XX with upper-case hex.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});

// application/x-www-form-urlencoded pairs joined with "&" (blank as "+").
[[nodiscard]] std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace velmora::http
