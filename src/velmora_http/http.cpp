/*
 * Sends HTTP requests through libcurl and turns the answers into Response values or typed errors,
 * next to helpers for URL encoding, text decoding and loopback checks. CurlTransport::send checks
 * headers and URL first, then loops once per redirect hop. Each turn borrows a pooled handle and
 * points the libcurl callbacks at a fresh Hop, which collects status line, headers and body while
 * the transfer runs. The callbacks can only abort, so they leave the cause in Hop flags, which
 * send reads once curl_easy_perform returns. The handle pool is the state that sends share, under
 * a mutex.
 */
#include "velmora_http/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "velmora_common/utf8.hpp"

namespace velmora::http {

namespace {

using Clock = std::chrono::steady_clock;
using common::utf8_lossy;

// Changes A to Z only, whatever the locale, and leaves bytes of 0x80 and above alone, so UTF-8
// text passes through unharmed.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Strips blanks and tabs at both ends, but CR and LF only at the back, because on_header passes
// lines that still carry their line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's global setup has to precede the first handle. The once_flag lets several transports be
// constructed on different threads and still run it a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- URLs -------------------------------------------------------------------

struct CurluDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

// Copies the part into a std::string and frees libcurl's buffer with curl_free. A part the URL
// does not have gives nullopt, which parse_url turns into an empty string or a fallback.
std::optional<std::string> curlu_get(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

struct Url {
  std::string text;     // what is handed to libcurl
  std::string display;  // without userinfo, for error texts
  std::string scheme;
  std::string host;  // lower case, IPv6 in brackets
  std::string port;
};

// Percent-encodes, after the authority, the bytes a URL may not hold as they
// stand (blanks, controls, quotes, angle and curly brackets, backtick,
// non-ASCII), as a browser's URL parser would, so "?" and "#" keep their roles.
std::string escape_unsafe_bytes(std::string_view text) {
  std::size_t start = 0;
  if (auto p = text.find("://"); p != std::string_view::npos) {
    start = text.find_first_of("/?#", p + 3);
    if (start == std::string_view::npos) return std::string(text);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, start));
  for (char ch : text.substr(start)) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Accepts absolute http and https URLs with a host; anything else is an InvalidRequest. The order
// of the reads matters: text is taken while user and password are still in the handle, display
// only after both are cleared.
std::expected<Url, HttpError> parse_url(std::string_view raw) {
  CurluPtr h(curl_url());
  if (!h) return std::unexpected(HttpError(ErrorKind::Transport, "out of memory parsing a URL"));
  std::string text = escape_unsafe_bytes(raw);
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it cannot transfer, so those reach the
  // scheme test below and get its clearer error text.
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(
        HttpError(ErrorKind::InvalidRequest, "invalid URL \"" + std::string(raw) + "\": " + curl_url_strerror(rc)));
  Url u;
  u.scheme = lower(curlu_get(h.get(), CURLUPART_SCHEME).value_or(""));
  u.host = lower(curlu_get(h.get(), CURLUPART_HOST).value_or(""));
  u.port = curlu_get(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  u.text = curlu_get(h.get(), CURLUPART_URL).value_or(text);
  curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
  u.display = curlu_get(h.get(), CURLUPART_URL).value_or("<url>");
  if (u.scheme != "http" && u.scheme != "https")
    return std::unexpected(HttpError(ErrorKind::InvalidRequest, "unsupported URL scheme in " + u.display));
  if (u.host.empty()) return std::unexpected(HttpError(ErrorKind::InvalidRequest, "URL without a host: " + u.display));
  return u;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// ---- headers ----------------------------------------------------------------

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61, so one range test
  // covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its string, so a zero byte would count as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Tab and bytes from 0x80 up are allowed. CR and LF are refused, since either could end the header
// line early and start another one.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// A header counts as secret by its own flag or by one of three well-known names in any letter
// case. send uses this twice: to refuse plain http and to hold headers back from other origins.
bool is_secret(const Header& h) {
  return h.secret || iequals(h.name, "authorization") || iequals(h.name, "proxy-authorization") ||
         iequals(h.name, "cookie");
}

bool has_header(const std::vector<Header>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return iequals(h.name, name); });
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// ---- one hop ----------------------------------------------------------------

struct Hop {
  // settings
  std::optional<std::uint64_t> cap;
  std::optional<std::chrono::seconds> stall;
  // Must be set before the transfer starts, as on_progress dereferences it without a check; the
  // same goes for file below in on_body.
  const std::stop_token* stop = nullptr;
  bool follow = false;
  const std::optional<std::filesystem::path>* file = nullptr;
  // results
  long status_line = 0;
  std::string reason;
  std::vector<Header> headers;
  // Filled only by the Memory sink; it stays empty when the body goes to a file or is discarded.
  std::string body;
  // Counts each body byte delivered, whichever sink it goes to, including a chunk that is then
  // refused for exceeding the cap.
  std::uint64_t received = 0;
  // Chosen by the first body chunk, when status and headers are known. Still Undecided after a
  // transfer means that no body bytes arrived.
  enum class Sink { Undecided, Memory, Discard, File } sink = Sink::Undecided;
  int fd = -1;
  // Set once the open succeeds, also when the path already held a file; it tells close_body_file
  // that there is something to unlink.
  bool file_created = false;
  int file_errno = 0;
  bool cancelled = false, stalled = false, too_large = false;
  bool head_done = false;  // the blank line after the current response's headers came
  Clock::time_point last_activity = Clock::now();
  // Last upload count seen by on_progress. Downloads refresh last_activity in on_header and
  // on_body, so only uploads need this comparison.
  curl_off_t last_ul = 0;
};

// libcurl passes one complete header line per call. Returning size * n accepts it; any other value
// would abort the transfer, so lines that are skipped return it too.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->last_activity = Clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx or a proxy's answer) replaces what came before.
    hop->headers.clear();
    hop->reason.clear();
    hop->head_done = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", sp2 is 3, and the code becomes 404
    // with reason "Not Found". Without a second blank the substring runs to the end of the line,
    // and strtol stops at the CR.
    hop->status_line = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
    if (sp2 != std::string_view::npos) hop->reason = std::string(trim_ows(rest.substr(sp2 + 1)));
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    hop->head_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  // Lines with no colon, or with an empty name before it, are passed over rather than failing the
  // response.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  // Repeated headers are kept as separate entries in order of arrival, which is why
  // Response::header returns the first one.
  hop->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return size * n;
}

// Empties a file that already exists at the path. On failure errno is saved at once in file_errno,
// from which send builds the File error.
bool open_body_file(Hop& hop) {
  hop.fd = ::open((*hop.file)->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (hop.fd < 0) {
    hop.file_errno = errno;
    return false;
  }
  hop.file_created = true;
  return true;
}

// Returns len to go on. Returning 0 for a non-empty chunk makes libcurl end the transfer with a
// write error, and too_large or file_errno then tells send the real cause.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * n;
  hop->last_activity = Clock::now();
  hop->received += len;
  // The test comes before anything is stored: with a cap of 100 and 96 bytes received, a chunk of
  // 10 makes 106 and is dropped whole. Exactly 100 bytes still pass.
  if (hop->cap && hop->received > *hop->cap) {
    hop->too_large = true;
    return 0;
  }
  if (hop->sink == Hop::Sink::Undecided) {
    bool located = std::any_of(hop->headers.begin(), hop->headers.end(),
                               [](const Header& h) { return iequals(h.name, "location"); });
    // The body of a redirect that will be followed is read but thrown away, so it ends up neither
    // in the file nor in memory. A redirect status without a Location header is treated like any
    // other answer.
    if (hop->follow && is_redirect_status(hop->status_line) && located) {
      hop->sink = Hop::Sink::Discard;
    } else if (hop->file->has_value() && hop->status_line >= 200 && hop->status_line <= 299) {
      // Only a 2xx body goes to the file. Error answers fall through to memory, so callers can
      // read them and the file at the path is not touched.
      if (!open_body_file(*hop)) return 0;
      hop->sink = Hop::Sink::File;
    } else {
      hop->sink = Hop::Sink::Memory;
    }
  }
  switch (hop->sink) {
    case Hop::Sink::Memory:
      hop->body.append(data, len);
      break;
    case Hop::Sink::File: {
      std::size_t done = 0;
      // write may take fewer bytes than offered, so the loop carries on from done; EINTR means a
      // signal interrupted the call before it wrote anything, and it is simply repeated.
      while (done < len) {
        ssize_t w = ::write(hop->fd, data + done, len - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          hop->file_errno = errno;
          return 0;
        }
        done += static_cast<std::size_t>(w);
      }
      break;
    }
    default:
      break;
  }
  return len;
}

// libcurl calls this regularly even when no data moves, which is what lets a cancellation or a
// stall be noticed on a silent connection. A non-zero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->stop->stop_requested()) {
    hop->cancelled = true;
    return 1;
  }
  auto now = Clock::now();
  if (ulnow != hop->last_ul) {
    hop->last_ul = ulnow;
    hop->last_activity = now;
  }
  // Measures the silence since the last header, body chunk or upload progress, not the total
  // duration, so a slow transfer that keeps moving does not stall. No stall setting means no
  // check.
  if (hop->stall && now - hop->last_activity >= *hop->stall) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

// Can be called with no file open and does nothing then. With keep false it also removes the file,
// so a failed transfer leaves no partial body behind.
void close_body_file(Hop& hop, bool keep) {
  if (hop.fd >= 0) {
    ::close(hop.fd);
    hop.fd = -1;
  }
  if (!keep && hop.file_created) {
    ::unlink((*hop.file)->c_str());
    hop.file_created = false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// ---- transport --------------------------------------------------------------

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(ClientOptions options) : opts_(std::move(options)) {
    global_init();
    // Loopback never goes through a proxy: tests and local services talk to it
    // directly whatever the environment says.
    no_proxy_ = "localhost,127.0.0.1,::1";
    const char* env = std::getenv("no_proxy");
    // NO_PROXY is consulted only when no_proxy is not set at all; a no_proxy that is set but empty
    // still takes precedence and adds nothing.
    if (env == nullptr) env = std::getenv("NO_PROXY");
    if (env != nullptr && *env != '\0') no_proxy_ += std::string(",") + env;
  }
  // Frees only the handles in the pool. A borrowed handle comes back through a raw owner pointer,
  // so the transport must outlive each running send.
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  std::expected<Response, HttpError> send(const Request& request) const override;

 private:
  // Ending a Handle's life gives the CURL back to the pool instead of freeing it, so each early
  // return in send recycles its handle.
  struct HandleDeleter {
    const CurlTransport* owner;
    void operator()(CURL* h) const { owner->release(h); }
  };
  using Handle = std::unique_ptr<CURL, HandleDeleter>;

  // Only the pool access is under the lock; the libcurl calls are made outside it. The result
  // holds null when libcurl cannot create a handle, which send checks.
  Handle acquire() const {
    CURL* h = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h != nullptr)
      curl_easy_reset(h);  // keeps its live connections
    else
      h = curl_easy_init();
    return Handle(h, HandleDeleter{this});
  }
  void release(CURL* h) const {
    if (h == nullptr) return;
    std::lock_guard lk(mu_);
    // At most 8 idle handles are kept. More sends may run at once, but the surplus handles are
    // freed when they come back, together with their connections.
    if (idle_.size() < 8)
      idle_.push_back(h);
    else
      curl_easy_cleanup(h);
  }

  ClientOptions opts_;
  std::string no_proxy_;
  mutable std::mutex mu_;
  // Used as a stack: acquire takes the handle returned last. It is mutable, like its mutex,
  // because send is const.
  mutable std::vector<CURL*> idle_;
};

// Everything that can be refused without the network is checked first: header syntax, URL, secrets
// over plain http, then cancellation. After that each loop turn does one request and either
// returns or moves on to the redirect target.
std::expected<Response, HttpError> CurlTransport::send(const Request& request) const {
  for (const auto& h : request.headers) {
    if (h.name.empty() ||
        !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return std::unexpected(HttpError(ErrorKind::InvalidRequest, "invalid header name \"" + h.name + "\""));
    if (!valid_header_value(h.value))
      return std::unexpected(HttpError(ErrorKind::InvalidRequest, "invalid value for header " + h.name));
  }
  auto first = parse_url(request.url);
  if (!first) return std::unexpected(first.error());
  // Stays fixed while url moves along the redirects; secret headers are matched against this first
  // URL, not against the previous hop.
  const Url origin = *first;
  for (const auto& h : request.headers) {
    if (is_secret(h) && origin.scheme == "http" && !is_loopback_host(origin.host))
      return std::unexpected(HttpError(ErrorKind::InsecureSecret, "refusing to send the secret header " + h.name +
                                                                      " over plain http to " + origin.host));
  }
  if (request.stop.stop_requested())
    return std::unexpected(HttpError(ErrorKind::Cancelled, "request to " + origin.display + " was cancelled"));

  // Taken once before the loop, so the timeout covers all hops together.
  const auto started = Clock::now();
  Url url = origin;
  Method method = request.method;
  std::string body = request.body;
  bool body_dropped = false;
  const bool follow = opts_.max_redirects > 0;

  // hops counts the redirects already followed. With a limit of 3, the first request and three
  // redirects run with hops 0 to 3, and a further redirect fails the check below.
  for (std::uint32_t hops = 0;; ++hops) {
    Hop hop;
    hop.cap = opts_.max_body_bytes;
    hop.stall = opts_.stall_timeout;
    hop.stop = &request.stop;
    hop.follow = follow;
    hop.file = &request.body_to_file;

    Handle handle = acquire();
    CURL* c = handle.get();
    if (c == nullptr) return std::unexpected(HttpError(ErrorKind::Transport, "could not create a libcurl handle"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by this loop and not by libcurl, so that each target can be checked
    // and the headers, method and body rebuilt for it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which is not sound in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_.c_str());
    if (!opts_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts_.user_agent.c_str());
    if (opts_.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + *opts_.timeout - Clock::now());
      // The remaining time must be above zero, because libcurl reads a timeout of 0 as no timeout.
      // With 1000 ms allowed and 400 ms used, the next hop gets 600 ms.
      if (left.count() <= 0)
        return std::unexpected(HttpError(ErrorKind::Timeout, "request to " + url.display + " timed out after " +
                                                                 std::to_string(opts_.timeout->count()) + " ms"));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (opts_.connect_timeout)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, opts_.connect_timeout->count())));
    // Lets libcurl refuse a response by its declared length before the body is read. on_body still
    // counts bytes for responses that declare none, and for a cap of 0, which libcurl takes as no
    // limit.
    if (opts_.max_body_bytes)
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*opts_.max_body_bytes));

    curl_slist* raw_list = nullptr;
    for (const auto& h : request.headers) {
      // Compares scheme, host and port, so even another port on the same host does not get the
      // secrets.
      if (is_secret(h) && !same_origin(url, origin)) continue;
      if (body_dropped && iequals(h.name, "content-type")) continue;
      // In libcurl's header list "Name:" means removing that header, whereas "Name;" sends it with
      // an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // The bare "Expect:" stops libcurl from adding "Expect: 100-continue" and waiting for an
    // interim answer before sending a larger body.
    if (!has_header(request.headers, "expect")) raw_list = curl_slist_append(raw_list, "Expect:");
    // Likewise suppresses the form content type libcurl would give to any body set through
    // POSTFIELDS; callers have to name the type themselves.
    if (!has_header(request.headers, "content-type")) raw_list = curl_slist_append(raw_list, "Content-Type:");
    // libcurl does not copy the list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    auto with_body = [&] {
      // The explicit size allows zero bytes inside the body. POSTFIELDS keeps only the pointer, so
      // body must not change before curl_easy_perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    };
    switch (method) {
      case Method::Get:
        if (body.empty())
          curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        else {
          with_body();
          // Setting POSTFIELDS turns the request into a POST; CUSTOMREQUEST puts the intended
          // method name back. Put, Patch and Delete rely on the same step.
          curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
        }
        break;
      case Method::Post:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        with_body();
        break;
      case Method::Put:
        with_body();
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
      case Method::Patch:
        with_body();
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
      case Method::Delete:
        if (!body.empty()) with_body();
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // libcurl calls the progress function only when this is 0; without it neither cancellation nor
    // stalls would be detected.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK || hop.file_errno != 0) {
      close_body_file(hop, false);
      // A failure after a final response's head arrived (a body cut short, a
      // limit hit while reading it) keeps that head, so callers can tell a
      // body that broke off from a request that got no answer.
      std::optional<Response> head;
      // Interim 1xx answers and redirects about to be followed are left out, since neither is the
      // final answer to the caller.
      if (hop.head_done && hop.status_line >= 200 && !(follow && is_redirect_status(hop.status_line))) {
        head.emplace();
        head->status = static_cast<int>(hop.status_line);
        head->reason = std::move(hop.reason);
        head->headers = std::move(hop.headers);
        head->body = std::move(hop.body);
        head->body_bytes = hop.received;
        head->url = url.display;
      }
      // Moves the saved head into the error, so it can be used only once; each path below returns
      // straight after calling it.
      auto fail = [&](ErrorKind kind, std::string message) {
        HttpError e(kind, std::move(message));
        if (head) e.set_head(std::move(*head));
        return std::unexpected(std::move(e));
      };
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // The flags are tested before rc, because an abort from a callback reaches rc only as a
      // general abort or write error.
      if (hop.cancelled) return fail(ErrorKind::Cancelled, "request to " + url.display + " was cancelled");
      if (hop.stalled)
        return fail(ErrorKind::Stalled,
                    "request to " + url.display + " stalled: no data for " + std::to_string(hop.stall->count()) + " s");
      if (hop.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(ErrorKind::TooLarge, "response from " + url.display + " exceeds the size limit of " +
                                             std::to_string(opts_.max_body_bytes.value_or(0)) + " bytes");
      if (hop.file_errno != 0)
        return fail(ErrorKind::File, "could not write the response body to \"" + request.body_to_file->string() +
                                         "\": " + std::strerror(hop.file_errno));
      switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
          return fail(ErrorKind::Timeout, "request to " + url.display + " timed out: " + detail);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
          return fail(ErrorKind::Connect, "could not connect to " + url.display + ": " + detail);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
          return fail(ErrorKind::InvalidRequest, "invalid URL " + url.display + ": " + detail);
        default:
          return fail(ErrorKind::Transport, "request to " + url.display + " failed: " + detail);
      }
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next_raw = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next_raw);
    // Holds the Location value resolved to an absolute URL. The pointer belongs to the handle, so
    // the text is copied before the handle is given back.
    std::optional<std::string> next = next_raw ? std::optional<std::string>(next_raw) : std::nullopt;
    // Returned before the next hop, so that the next acquire can pick up this handle and reuse its
    // open connections.
    handle.reset();

    if (follow && is_redirect_status(status) && next) {
      if (hops >= opts_.max_redirects)
        return std::unexpected(HttpError(ErrorKind::Redirect, "too many redirects from " + origin.display + " (limit " +
                                                                  std::to_string(opts_.max_redirects) + ")"));
      if (auto refused = refuse_redirect(url.text, *next)) return std::unexpected(*refused);
      auto parsed = parse_url(*next);
      if (!parsed) return std::unexpected(HttpError(ErrorKind::Redirect, parsed.error().message()));
      url = *parsed;
      // A 303 turns any method into a GET; 301 and 302 do so only for POST. A PUT answered with
      // 302, and any method answered with 307 or 308, is repeated with its method and body.
      if (status == 303 || ((status == 301 || status == 302) && method == Method::Post)) {
        method = Method::Get;
        body.clear();
        body_dropped = true;
      }
      continue;
    }

    if (request.body_to_file && status >= 200 && status <= 299 && hop.sink == Hop::Sink::Undecided) {
      // An empty 2xx body still leaves an (empty) file behind, as asked.
      if (!open_body_file(hop))
        return std::unexpected(HttpError(ErrorKind::File, "could not write the response body to \"" +
                                                              request.body_to_file->string() +
                                                              "\": " + std::strerror(hop.file_errno)));
      hop.sink = Hop::Sink::File;
    }
    // fsync brings up write errors that the system would otherwise report late or not at all, so
    // success is returned only after the data was flushed.
    if (hop.fd >= 0 && ::fsync(hop.fd) != 0) {
      // Saved first, because close and unlink in close_body_file may overwrite errno.
      int err = errno;
      close_body_file(hop, false);
      return std::unexpected(HttpError(
          ErrorKind::File,
          "could not write the response body to \"" + request.body_to_file->string() + "\": " + std::strerror(err)));
    }
    close_body_file(hop, true);

    Response r;
    r.status = static_cast<int>(status);
    r.reason = std::move(hop.reason);
    r.headers = std::move(hop.headers);
    r.body = std::move(hop.body);
    r.body_bytes = hop.received;
    r.url = url.display;
    return r;
  }
}

// ---- text decoding ----------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Gives nullopt only when iconv does not know the charset; bad input never fails. For the UTF-16LE
// bytes 41 00 42 the result is "A" followed by one replacement character for the odd last byte.
std::optional<std::string> iconv_lossy(std::string_view in, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Appended before the error check, because iconv may have converted part of the input before
    // it stopped.
    out.append(buf.data(), buf.size() - dst_left);
    if (r == static_cast<std::size_t>(-1)) {
      // The output buffer is full; src and src_left have already advanced, so the next turn
      // continues from there.
      if (errno == E2BIG) continue;
      out += kReplacement;  // EILSEQ or a truncated sequence at the end
      ++src;
      --src_left;
      // Puts the converter back in its initial state, so a broken sequence does not affect how the
      // following bytes are read.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// Returns the first charset parameter in lower case without quotes, or an empty string: text/html;
// charset="UTF-8" gives utf-8.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t end = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, end));
    if (auto eq = param.find('='); eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower(trim_ows(v));
    }
    // end counts from the start of rest, which begins at pos + 1. In "a; b=c; charset=x" pos is 1
    // and end is 4, so the next semicolon is at 6.
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return {};
}

}  // namespace

// The view points into this Response's headers and is valid only as long as they are left
// unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string Response::text() const { return decode_text(body, header("content-type").value_or("")); }

// A byte order mark wins over the declared charset and is cut off. Without one the label decides;
// an empty label means UTF-8, and so does one iconv does not know.
std::string decode_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return iconv_lossy(bytes.substr(2), "UTF-16BE").value_or(std::string());
  if (bytes.starts_with("\xFF\xFE")) return iconv_lossy(bytes.substr(2), "UTF-16LE").value_or(std::string());
  std::string label = charset_of(content_type);
  static constexpr std::array<std::string_view, 4> kUtf8 = {"", "utf-8", "utf8", "unicode-1-1-utf-8"};
  // Web content labelled Latin-1 or ASCII is in practice windows-1252.
  static constexpr std::array<std::string_view, 12> kWin1252 = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",           "us-ascii",
      "ascii",      "cp1252",    "x-cp1252",   "cp819",  "windows-1252", "ansi_x3.4-1968"};
  if (std::find(kUtf8.begin(), kUtf8.end(), label) != kUtf8.end()) return utf8_lossy(bytes);
  // Points into label's buffer, so label has to stay alive and unchanged until the conversion is
  // done.
  const char* from = label.c_str();
  if (std::find(kWin1252.begin(), kWin1252.end(), label) != kWin1252.end())
    from = "WINDOWS-1252";
  else if (label == "utf-16")
    from = "UTF-16LE";
  if (auto decoded = iconv_lossy(bytes, from)) return *decoded;
  return utf8_lossy(bytes);
}

// The user agent is checked here, where an error can be returned; the constructor has no such way
// to report one.
std::expected<std::shared_ptr<const HttpTransport>, HttpError> make_curl_transport(ClientOptions options) {
  if (!valid_header_value(options.user_agent))
    return std::unexpected(HttpError(ErrorKind::InvalidRequest, "invalid user agent: it holds a control character"));
  return std::make_shared<const CurlTransport>(std::move(options));
}

// Works on the text alone, without a name lookup, so any name other than localhost is not loopback
// even if it would resolve to 127.0.0.1.
bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// nullopt means the redirect may be followed. The target must parse as an http or https URL, and a
// step from https to http is refused even towards loopback. Every failure is reported as a
// Redirect error.
std::optional<HttpError> refuse_redirect(std::string_view from_url, std::string_view to_url) {
  auto to = parse_url(to_url);
  if (!to) return HttpError(ErrorKind::Redirect, "refusing redirect: " + to.error().message());
  auto from = parse_url(from_url);
  if (from && from->scheme == "https" && to->scheme == "http")
    return HttpError(ErrorKind::Redirect, "refusing redirect from https down to http: " + to->display);
  return std::nullopt;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    // With "/" in keep, "a b/c" becomes "a%20b/c"; with an empty keep it becomes "a%20b%2Fc". A
    // "%" is encoded too unless kept, so encoding a text twice changes it. A zero byte is encoded
    // even if keep holds one.
    if (unreserved || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Unlike percent_encode, this writes a blank as "+", keeps "*" and encodes "~". The pairs (q, "a
// b") and (x, "1&2") give "q=a+b&x=1%262"; order and duplicates are preserved.
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto enc = [](std::string_view s, std::string& out) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    enc(pairs[i].first, out);
    out += '=';
    enc(pairs[i].second, out);
  }
  return out;
}

// The views refer to static text and stay valid for good. Codes not in the table, such as 299,
// give nullopt, so the caller has to choose its own wording.
std::optional<std::string_view> canonical_reason(int status) {
  // clang-format off
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
      {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // clang-format on
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return std::nullopt;
}

}  // namespace velmora::http
