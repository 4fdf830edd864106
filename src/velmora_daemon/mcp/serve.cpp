#include "velmora_daemon/mcp/serve.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/handler.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/response_line.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/work_pool.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";

// Writes response lines whole, in the order they were queued, with no
// thread of its own: whoever queues a line while nobody is writing writes
// it, together with every line others queue meanwhile, as one write per
// batch. The reader holds the answers of a burst of lines back (hold) and
// lets them go at its end (flush). At most `bound` bytes wait; a thread
// queuing more waits for room, so a client that stops reading stops the
// reader (and the tool threads) instead of growing the queue. A line is
// always taken when nothing waits, however long it is.
class Writer {
 public:
  Writer(LineSink& sink, std::size_t bound) : sink_(sink), bound_(bound) {}
  ~Writer() { close(); }

  // Queues the line and writes, unless another thread is writing (it takes
  // the line along).
  void enqueue(std::string line) { put(std::move(line), true); }

  // Queues the line for the next write, whoever makes it.
  void hold(std::string line) { put(std::move(line), false); }

  // Writes what is held, unless another thread is writing it already.
  void flush() {
    std::unique_lock lock(mutex_);
    if (!writing_) drain(lock);
  }

  // Writes what is queued, then stops; later lines are dropped.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    closing_ = true;
    room_.notify_all();
    done_.wait(lock, [&] { return !writing_; });
    drain(lock);  // lines held and never flushed
  }

 private:
  void put(std::string line, bool write_now) {
    std::unique_lock lock(mutex_);
    while (!closed_ && queued_bytes_ > 0 && queued_bytes_ + line.size() > bound_) {
      if (!writing_) {
        drain(lock);  // the held lines fill the bound: write them first
        continue;
      }
      ++waiting_;
      room_.wait(lock);
      --waiting_;
    }
    if (closed_) return;
    queued_bytes_ += line.size();
    lines_.push_back(std::move(line));
    if (write_now && !writing_) drain(lock);
  }

  // Writes batches until nothing is queued. Nobody else is writing.
  void drain(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (!lines_.empty()) {
      std::vector<std::string> batch;
      batch.swap(lines_);
      lines_.swap(spare_);
      std::size_t bytes = 0;
      for (const auto& l : batch) bytes += l.size();
      lock.unlock();
      if (!broken_) {
        if (auto w = sink_.write_lines(batch); !w) {
          broken_ = true;
          VLOG_ERROR(kTarget, "cannot write to the client; dropping further responses", log::disp("error", w.error()));
        }
      }
      batch.clear();
      lock.lock();
      if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
      queued_bytes_ -= bytes;
      if (waiting_ > 0) room_.notify_all();
    }
    writing_ = false;
    if (closing_) done_.notify_all();
  }

  LineSink& sink_;
  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable done_;
  std::vector<std::string> lines_;
  std::vector<std::string> spare_;  // the storage of the last batch, for the next
  std::size_t queued_bytes_ = 0;    // queued or being written
  std::size_t waiting_ = 0;         // threads waiting for room
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;
  bool broken_ = false;  // only the thread that is writing touches it
};

struct InFlight {
  std::stop_source stop;
  std::atomic<bool> dropped{false};
  std::optional<PendingResult> pending;  // a tasks/result wait; under flights_mutex
};

// The reader running a tool call itself, and the watcher thread that passes
// the reading on when such a call is still running a tick later.
struct ReaderCall {
  static constexpr std::chrono::milliseconds kTick{1};

  std::mutex mutex;
  std::condition_variable wake;  // the session ends
  std::uint64_t last = 0;        // numbers the calls the reader runs itself
  std::uint64_t running = 0;     // the one it runs now; 0 when none
  bool* passed = nullptr;        // that call's flag: the reading went on elsewhere
  bool watching = false;         // a watcher thread is alive
  bool closed = false;
};

// What a request shares with the reader; it outlives serve() while
// abandoned requests finish.
struct Session {
  Session(LineSink& sink, const ServeLimits& limits)
      : writer(sink, limits.output_bytes),
        pool(std::max<std::size_t>(limits.tool_threads, 1) + 1, limits.idle_time),
        idle_time(limits.idle_time) {}

  Writer writer;
  WorkPool pool;  // the reader and the tool calls; one thread more than calls at once
  const std::chrono::milliseconds idle_time;
  ReaderCall reader_call;
  std::shared_ptr<PeerRecord> peer = std::make_shared<PeerRecord>();
  std::mutex flights_mutex;
  std::multimap<std::string, std::shared_ptr<InFlight>> flights;  // by the id's JSON text
  bool closed = false;                                            // under flights_mutex
  std::mutex end_mutex;
  std::condition_variable ended;
  std::optional<std::expected<void, ServeError>> end;  // how reading ended
};

// An answer from a thread that has nothing else to write.
void send_line(Session& s, std::string line) { s.writer.enqueue(std::move(line)); }

// An answer from the reader: held while more lines wait, so the answers of
// a burst leave in one write (read_requests flushes at its end).
void answer(Session& s, std::string line) { s.writer.hold(std::move(line)); }

void answer_error(Session& s, const json& id, std::int32_t code, std::string message) {
  answer(s, error_line(id, code, std::move(message)));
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
      send_line(s, result_line(m.request.id, "{}"));
      continue;
    }
    if (!initialized) {
      if (m.kind != Message::Kind::Request || m.request.method != "initialize") {
        return init_error("expected an initialize request, got " + describe(m));
      }
      RequestContext ctx{m.request.id, std::stop_token{}, s.peer};
      send_line(s, response_line(m.request.id, handle_mcp_request(server, m.request, ctx)));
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

// Takes the flight out of the table; false when it was gone already.
bool forget_flight(Session& s, const std::string& key, const std::shared_ptr<InFlight>& flight) {
  auto [lo, hi] = s.flights.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == flight) {
      s.flights.erase(it);
      return true;
    }
  }
  return false;
}

// The client has given up on a request, or the connection ends: stop its
// work, end its tasks/result wait, and send nothing for it. Under
// flights_mutex.
void abandon(const McpServer& server, InFlight& f) {
  f.dropped = true;
  f.stop.request_stop();
  if (f.pending) (void)server.tasks->withdraw(*f.pending);
}

void on_notification(const McpServer& server, Session& s, const JsonRpcRequest& n) {
  if (n.method == "notifications/initialized") {
    VLOG_INFO(kTarget, "client initialized");
  } else if (n.method == "notifications/cancelled") {
    const json* id = n.params.is_object() && n.params.contains("requestId") ? &n.params["requestId"] : nullptr;
    if (!id) return;
    std::lock_guard lock(s.flights_mutex);
    auto [lo, hi] = s.flights.equal_range(id->dump());
    for (auto it = lo; it != hi; ++it) abandon(server, *it->second);
  }
}

RequestOutcome guarded(const std::shared_ptr<const McpServer>& server, const JsonRpcRequest& request,
                       const RequestContext& ctx) {
  try {
    return handle_mcp_request(server, request, ctx);
  } catch (const std::exception& e) {
    return std::unexpected(plain_error(codes::kInternalError, std::string("internal error: ") + e.what()));
  } catch (...) {
    return std::unexpected(plain_error(codes::kInternalError, "internal error"));
  }
}

// A tools/call that runs its tool, as a job for whichever thread runs it;
// `hold` keeps its answer for the writer's next write (the reader, with more
// lines of a burst to take).
std::function<void(bool hold)> tool_call_job(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
                                    JsonRpcRequest request) {
  auto flight = std::make_shared<InFlight>();
  std::string key = request.id.dump();
  {
    std::lock_guard lock(s->flights_mutex);
    s->flights.emplace(key, flight);
  }
  RequestContext ctx{request.id, flight->stop.get_token(), s->peer};
  return [server, s, flight, key = std::move(key), request = std::move(request), ctx = std::move(ctx)](bool hold) {
    // A call the client cancelled while it waited for a thread never runs.
    RequestOutcome outcome = flight->dropped ? RequestOutcome(std::unexpected(plain_error(codes::kInternalError,
                                                                                          "request cancelled")))
                                             : guarded(server, request, ctx);
    {
      std::lock_guard lock(s->flights_mutex);
      forget_flight(*s, key, flight);
      if (s->closed) return;
    }
    if (flight->dropped) return;
    if (hold) {
      answer(*s, response_line(request.id, outcome));
    } else {
      send_line(*s, response_line(request.id, outcome));
    }
  };
}

// A tasks/result: answered now when the task has ended (or is unknown),
// otherwise when it ends, from the thread that ends it; no thread waits.
void dispatch_task_result(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
                          const JsonRpcRequest& request) {
  auto flight = std::make_shared<InFlight>();
  std::string key = request.id.dump();
  // The flight is in the table before the wait exists, so a reply that comes
  // at once finds it; the lock keeps a cancel from seeing it half set up.
  std::unique_lock lock(s->flights_mutex);
  s->flights.emplace(key, flight);
  auto now = await_tasks_result(*server, request.params, [s, flight, key, id = request.id](RequestOutcome outcome) {
    {
      std::lock_guard lock(s->flights_mutex);
      forget_flight(*s, key, flight);
      if (s->closed || flight->dropped) return;
    }
    send_line(*s, response_line(id, outcome));
  });
  if (auto* pending = std::get_if<PendingResult>(&now)) {
    flight->pending = std::move(*pending);
    return;
  }
  forget_flight(*s, key, flight);
  lock.unlock();
  answer(*s, response_line(request.id, std::get<RequestOutcome>(now)));
}

bool runs_a_tool(const JsonRpcRequest& request) {
  if (request.method != "tools/call") return false;
  if (!request.params.is_object()) return true;
  auto task = request.params.find("task");
  return task == request.params.end() || task->is_null();
}

// Everything but a tool run and a tasks/result wait is bookkeeping or a
// fixed answer: answered here, on the reader, so no amount of tool work
// holds it up.
void on_request(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
                JsonRpcRequest request) {
  if (request.method == "tasks/result") return dispatch_task_result(server, s, request);
  if (request.method == "ping") return answer(*s, result_line(request.id, "{}"));
  if (request.method == "tools/list") return answer(*s, result_line(request.id, catalogue_of(*server).tools_list_text));
  RequestContext ctx{request.id, std::stop_token{}, s->peer};
  answer(*s, response_line(request.id, guarded(server, request, ctx)));
}

void shut_down(const McpServer& server, Session& s) {
  {
    std::lock_guard lock(s.flights_mutex);
    s.closed = true;
    for (auto& [_, f] : s.flights) abandon(server, *f);
  }
  {
    std::lock_guard lock(s.reader_call.mutex);
    s.reader_call.closed = true;
  }
  s.reader_call.wake.notify_all();
  s.writer.close();
}

void end_reading(Session& s, std::expected<void, ServeError> end) {
  std::lock_guard lock(s.end_mutex);
  s.end = std::move(end);
  s.ended.notify_all();
}

void read_requests(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s, LineSource& in);

// Ticks while the reader runs tool calls itself; when one has been running
// for a whole tick, a free thread takes the reading over (the reader made
// sure one was free before it started the call). Ends with the session, at
// a hand-over, or after the idle time without such calls.
void watch_reader_call(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
                       LineSource& in) {
  ReaderCall& rc = s->reader_call;
  std::unique_lock lock(rc.mutex);
  std::uint64_t seen_running = rc.running;
  std::uint64_t seen_last = rc.last;
  auto quiet = std::chrono::milliseconds(0);
  while (!rc.closed) {
    rc.wake.wait_for(lock, ReaderCall::kTick);
    if (rc.closed) break;
    if (rc.running != 0 && rc.running == seen_running) {
      *std::exchange(rc.passed, nullptr) = true;
      rc.running = 0;
      rc.watching = false;
      lock.unlock();
      s->writer.flush();  // what the reader held before the call
      std::function<void()> next = [server, s, &in] { read_requests(server, s, in); };
      if (!s->pool.submit_if_free(next)) s->pool.submit(std::move(next));
      return;
    }
    quiet = rc.running == 0 && rc.last == seen_last ? quiet + ReaderCall::kTick : std::chrono::milliseconds(0);
    if (quiet >= s->idle_time) break;
    seen_running = rc.running;
    seen_last = rc.last;
  }
  rc.watching = false;
}

// Runs a tool call on the reading thread; false when the reading went to
// another thread meanwhile, so this one must stop reading.
bool run_on_reader(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s, LineSource& in,
                   const std::function<void(bool)>& job, bool hold) {
  ReaderCall& rc = s->reader_call;
  bool passed = false;  // set by the watcher, under the lock, while this call runs
  bool start_watcher = false;
  {
    std::lock_guard lock(rc.mutex);
    rc.running = ++rc.last;
    rc.passed = &passed;
    start_watcher = !rc.watching && !rc.closed;
    rc.watching = true;
  }
  if (start_watcher) std::thread(watch_reader_call, server, s, std::ref(in)).detach();
  job(hold);
  {
    std::lock_guard lock(rc.mutex);
    if (!passed) {
      rc.running = 0;
      rc.passed = nullptr;
      return true;
    }
  }
  s->writer.flush();  // the reader that took over may be waiting for input
  return false;
}

// The reading role, on a pool thread. Lines that are already there (a
// burst) are taken one after the other, and the answers the reader gives
// itself are held until the burst ends, then leave in one write. A tool
// call runs on the reading thread when a pool thread is free to take the
// reading over: no wake-up for a short call, and a long one hands the
// reading on after a tick. Once a burst has kept the reader at its calls
// for a tick, the reading passes to a free thread and this one runs the
// call it has. With no thread free the call waits in order in the pool and
// this thread reads on.
void read_requests(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s, LineSource& in) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> burst_start;
  for (;;) {
    auto line = next_line(in);
    if (!line) {
      s->writer.flush();
      return end_reading(*s, std::unexpected(ServeError{ServeError::Stage::Loop, "cannot read the input: " + line.error()}));
    }
    if (!*line) {
      s->writer.flush();
      return end_reading(*s, {});
    }
    auto parsed = parse_line(in, **line);
    const bool more = in.input_waiting();
    if (!parsed) {
      answer_error(*s, nullptr, codes::kParseError, "Parse error: " + parsed.error());
    } else {
      Message m = classify(std::move(*parsed));
      switch (m.kind) {
        case Message::Kind::Invalid:
          answer_error(*s, m.error_id, codes::kInvalidRequest, "Invalid Request");
          break;
        case Message::Kind::Response:
          VLOG_DEBUG(kTarget, "ignoring a response from the client");
          break;
        case Message::Kind::Notification:
          on_notification(*server, *s, m.request);
          break;
        case Message::Kind::Request: {
          if (!runs_a_tool(m.request)) {
            on_request(server, s, std::move(m.request));
            break;
          }
          auto job = tool_call_job(server, s, std::move(m.request));
          if (!burst_start) burst_start = Clock::now();
          if (!s->pool.has_room()) {
            s->pool.submit([job = std::move(job)] { job(false); });
            break;
          }
          if (more && Clock::now() - *burst_start >= ReaderCall::kTick) {
            // The burst has kept the reader from reading for a tick: the
            // rest of it goes to a free thread, this one runs the call.
            s->writer.flush();
            std::function<void()> next = [server, s, &in] { read_requests(server, s, in); };
            if (!s->pool.submit_if_free(next)) {
              s->pool.submit([job = std::move(job)] { job(false); });
              break;
            }
            job(false);
            return;
          }
          if (!more) s->writer.flush();
          if (!run_on_reader(server, s, in, job, more)) return;
          break;
        }
      }
    }
    if (!more) {
      s->writer.flush();
      burst_start.reset();
    }
  }
}

}  // namespace

std::string ServeError::to_string() const {
  return std::string("velmora-mcp ") + (stage == Stage::Init ? "serve init" : "serve loop") + " failed: " + message;
}

std::expected<void, ServeError> serve(std::shared_ptr<const McpServer> server, LineSource& in, LineSink& out,
                                      const ServeLimits& limits) {
  auto session = std::make_shared<Session>(out, limits);
  if (auto h = handshake(server, *session, in); !h) {
    shut_down(*server, *session);
    return h;
  }
  std::function<void()> reader = [server, session, &in] { read_requests(server, session, in); };
  session->pool.submit(std::move(reader));
  std::expected<void, ServeError> end;
  {
    std::unique_lock lock(session->end_mutex);
    session->ended.wait(lock, [&] { return session->end.has_value(); });
    end = std::move(*session->end);
  }
  shut_down(*server, *session);
  return end;
}

}  // namespace velmora::daemon::mcp
