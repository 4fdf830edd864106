#include "velmora_daemon/mcp/serve.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/handler.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/work_pool.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";

// The one thread that writes to the sink, in the order lines were queued.
class Writer {
 public:
  explicit Writer(LineSink& sink) : sink_(sink), thread_([this] { run(); }) {}
  ~Writer() { close(); }

  void enqueue(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // Writes what is queued, then stops; later lines are dropped.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closed_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      if (!broken_) {
        if (auto w = sink_.write_line(line); !w) {
          broken_ = true;
          VLOG_ERROR(kTarget, "cannot write to the client; dropping further responses", log::disp("error", w.error()));
        }
      }
      lock.lock();
    }
  }

  LineSink& sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool broken_ = false;  // writer thread only
  std::thread thread_;
};

struct InFlight {
  std::stop_source stop;
  std::atomic<bool> dropped{false};
};

// What a request task shares with the reader; it outlives serve() while
// abandoned requests finish.
struct Session {
  explicit Session(LineSink& sink) : writer(sink) {}

  Writer writer;
  WorkPool pool;
  std::shared_ptr<PeerRecord> peer = std::make_shared<PeerRecord>();
  std::mutex flights_mutex;
  std::multimap<std::string, std::shared_ptr<InFlight>> flights;  // by the id's JSON text
  bool closed = false;                                            // under flights_mutex
};

json response(const json& id, const RequestOutcome& outcome) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}};
  if (outcome) r["result"] = *outcome;
  else r["error"] = to_json(outcome.error());
  return r;
}

void send(Session& s, const json& message) {
  auto text = write_json_text(message);
  if (!text) {
    // A handler put bytes into its answer that are not UTF-8: answer with
    // the serialisation failure instead of a broken line.
    json fallback = {{"jsonrpc", "2.0"},
                     {"id", message.value("id", json(nullptr))},
                     {"error", to_json(plain_error(codes::kInternalError, "serialize response: " + text.error()))}};
    text = write_json_text(fallback);
  }
  if (text) s.writer.enqueue(std::move(*text));
}

void send_error(Session& s, const json& id, std::int32_t code, std::string message) {
  send(s, response(id, std::unexpected(plain_error(code, std::move(message)))));
}

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

struct Message {
  enum class Kind { Request, Notification, Response, Invalid } kind = Kind::Invalid;
  JsonRpcRequest request;  // Request and Notification
  json error_id;           // Invalid: the id to answer with
};

Message classify(ParsedJson parsed) {
  Message m;
  json& v = parsed.value;
  m.error_id = nullptr;
  if (!v.is_object()) return m;  // batches included: MCP no longer has them
  auto id_it = v.find("id");
  const bool has_id = id_it != v.end();
  if (has_id && valid_id(*id_it)) m.error_id = *id_it;
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return m;
  auto method = v.find("method");
  if (method == v.end()) {
    if (has_id && valid_id(*id_it) && (v.contains("result") || v.contains("error"))) m.kind = Message::Kind::Response;
    return m;
  }
  if (!method->is_string()) return m;
  auto params = v.find("params");
  if (params != v.end() && !params->is_null() && !params->is_object()) return m;
  m.request.method = method->get<std::string>();
  m.request.params = params == v.end() ? json(nullptr) : std::move(*params);
  m.request.duplicates = duplicates_below(parsed.duplicates, "/params");
  if (!has_id) {
    m.kind = Message::Kind::Notification;
    return m;
  }
  if (!valid_id(*id_it)) return m;
  m.request.id = *id_it;
  m.kind = Message::Kind::Request;
  return m;
}

std::string describe(const Message& m) {
  switch (m.kind) {
    case Message::Kind::Request: return "request " + log::debug_quote(m.request.method);
    case Message::Kind::Notification: return "notification " + log::debug_quote(m.request.method);
    case Message::Kind::Response: return "a response";
    case Message::Kind::Invalid: break;
  }
  return "a message that is not a JSON-RPC request";
}

std::unexpected<ServeError> init_error(std::string message) {
  return std::unexpected(ServeError{ServeError::Stage::Init, std::move(message)});
}

// Reads the next non-blank line (or an over-long one); nullopt at end of input.
std::expected<std::optional<std::string>, std::string> next_line(LineSource& in) {
  for (;;) {
    auto line = in.read_line();
    if (!line || !*line || in.last_was_over_long()) return line;
    if ((*line)->find_first_not_of(" \t\r") != std::string::npos) return line;
  }
}

// The line as JSON, or why not; an over-long line was never held.
std::expected<ParsedJson, std::string> parse_line(const LineSource& in, const std::string& line) {
  if (in.last_was_over_long()) return std::unexpected("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  return parse_json_text(line);
}

std::expected<void, ServeError> handshake(const std::shared_ptr<const McpServer>& server, Session& s,
                                          LineSource& in) {
  bool initialized = false;
  for (;;) {
    auto line = next_line(in);
    if (!line) return init_error("cannot read the input: " + line.error());
    if (!*line) {
      return init_error(initialized ? "connection closed before the initialized notification"
                                    : "connection closed before the initialize request");
    }
    auto parsed = parse_line(in, **line);
    if (!parsed) return init_error("expected an initialize request, got a line that is not JSON: " + parsed.error());
    Message m = classify(std::move(*parsed));
    if (m.kind == Message::Kind::Request && m.request.method == "ping") {
      send(s, response(m.request.id, json::object()));
      continue;
    }
    if (!initialized) {
      if (m.kind != Message::Kind::Request || m.request.method != "initialize") {
        return init_error("expected an initialize request, got " + describe(m));
      }
      RequestContext ctx{m.request.id, std::stop_token{}, s.peer};
      send(s, response(m.request.id, handle_mcp_request(server, m.request, ctx)));
      initialized = true;
      continue;
    }
    if (m.kind == Message::Kind::Notification && m.request.method == "notifications/initialized") {
      VLOG_INFO(kTarget, "client initialized");
      return {};
    }
    return init_error("expected the initialized notification, got " + describe(m));
  }
}

void on_notification(Session& s, const JsonRpcRequest& n) {
  if (n.method == "notifications/initialized") {
    VLOG_INFO(kTarget, "client initialized");
  } else if (n.method == "notifications/cancelled") {
    const json* id = n.params.is_object() && n.params.contains("requestId") ? &n.params["requestId"] : nullptr;
    if (!id) return;
    std::lock_guard lock(s.flights_mutex);
    auto [lo, hi] = s.flights.equal_range(id->dump());
    for (auto it = lo; it != hi; ++it) {
      // The client has given up on it: stop the work and send nothing.
      it->second->dropped = true;
      it->second->stop.request_stop();
    }
  }
}

void dispatch(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
              JsonRpcRequest request) {
  auto flight = std::make_shared<InFlight>();
  const std::string key = request.id.dump();
  {
    std::lock_guard lock(s->flights_mutex);
    s->flights.emplace(key, flight);
  }
  RequestContext ctx{request.id, flight->stop.get_token(), s->peer};
  s->pool.submit([server, s, flight, key, request = std::move(request), ctx = std::move(ctx)] {
    RequestOutcome outcome;
    try {
      outcome = handle_mcp_request(server, request, ctx);
    } catch (const std::exception& e) {
      outcome = std::unexpected(plain_error(codes::kInternalError, std::string("internal error: ") + e.what()));
    } catch (...) {
      outcome = std::unexpected(plain_error(codes::kInternalError, "internal error"));
    }
    {
      std::lock_guard lock(s->flights_mutex);
      auto [lo, hi] = s->flights.equal_range(key);
      for (auto it = lo; it != hi; ++it) {
        if (it->second == flight) {
          s->flights.erase(it);
          break;
        }
      }
      if (s->closed) return;
    }
    if (!flight->dropped) send(*s, response(request.id, outcome));
  });
}

void shut_down(Session& s) {
  {
    std::lock_guard lock(s.flights_mutex);
    s.closed = true;
    for (auto& [_, f] : s.flights) {
      f->dropped = true;
      f->stop.request_stop();
    }
  }
  s.writer.close();
}

}  // namespace

std::string ServeError::to_string() const {
  return std::string("velmora-mcp ") + (stage == Stage::Init ? "serve init" : "serve loop") + " failed: " + message;
}

std::expected<void, ServeError> serve(std::shared_ptr<const McpServer> server, LineSource& in, LineSink& out) {
  auto session = std::make_shared<Session>(out);
  if (auto h = handshake(server, *session, in); !h) {
    shut_down(*session);
    return h;
  }
  for (;;) {
    auto line = next_line(in);
    if (!line) {
      shut_down(*session);
      return std::unexpected(ServeError{ServeError::Stage::Loop, "cannot read the input: " + line.error()});
    }
    if (!*line) break;
    auto parsed = parse_line(in, **line);
    if (!parsed) {
      send_error(*session, nullptr, codes::kParseError, "Parse error: " + parsed.error());
      continue;
    }
    Message m = classify(std::move(*parsed));
    switch (m.kind) {
      case Message::Kind::Invalid:
        send_error(*session, m.error_id, codes::kInvalidRequest, "Invalid Request");
        break;
      case Message::Kind::Response:
        VLOG_DEBUG(kTarget, "ignoring a response from the client");
        break;
      case Message::Kind::Notification:
        on_notification(*session, m.request);
        break;
      case Message::Kind::Request:
        dispatch(server, session, std::move(m.request));
        break;
    }
  }
  shut_down(*session);
  return {};
}

}  // namespace velmora::daemon::mcp
