#include "velmora_daemon/mcp/serve.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
// batch. The reader and the threads at the calls hold their answers back
// (hold) and let them go together (flush). At most `bound` bytes wait; a thread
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

// A tools/call ready to run: it returns its answer line, or nothing when
// the client gave it up or the connection ended; whoever runs it sends it.
using Call = std::function<std::optional<std::string>()>;

// Who reads, and who runs the calls read. One thread at a time holds the
// reading; the calls it reads wait in `calls` until it has read all the
// input there is, then it runs them itself (catch_up). Threads that run
// waiting calls are "runners", the reader among them while it is at them.
// The watcher looks at all this every tick (watch).
struct Reading {
  static constexpr std::chrono::milliseconds kTick{1};

  std::mutex mutex;
  std::condition_variable wake;  // the watcher: work after a quiet spell, or the end
  std::deque<Call> calls;        // read, not yet started
  std::uint64_t taken = 0;       // calls taken from `calls` so far
  std::size_t runners = 0;
  std::size_t in_calls = 0;      // runners in the handler of a call now (not writing)
  bool held_up = false;          // runners all held up by their calls; until one ends
  std::uint64_t spells = 0;      // numbers the reader's spells away from its input
  std::uint64_t away = 0;        // the spell going on; 0 while it reads
  std::uint64_t passed = 0;      // the latest spell whose thread lost the reading
  bool parked = false;           // the watcher waits for work without ticking
  bool closed = false;

  // Under the mutex.
  void unpark() {
    if (!parked) return;
    parked = false;
    wake.notify_one();
  }
};

// What a request shares with the reader; it outlives serve() while
// abandoned requests finish.
struct Session {
  Session(LineSink& sink, const ServeLimits& limits)
      : writer(sink, limits.output_bytes),
        pool(std::max<std::size_t>(limits.tool_threads, 1), limits.idle_time),
        idle_time(limits.idle_time) {}

  Writer writer;
  WorkPool pool;  // the tool calls, and the reading (outside the bound)
  const std::chrono::milliseconds idle_time;
  Reading reading;
  std::function<void()> read_job;       // takes the reading up on a pool thread
  std::function<void()> run_calls_job;  // runs the waiting calls on a pool thread
  std::shared_ptr<PeerRecord> peer = std::make_shared<PeerRecord>();
  std::mutex flights_mutex;
  std::multimap<std::string, std::shared_ptr<InFlight>> flights;  // by the id's JSON text
  bool closed = false;                                            // under flights_mutex
  std::mutex end_mutex;
  std::condition_variable ended;
  std::optional<std::expected<void, ServeError>> end;  // how reading ended
};

// Set on the reader and on threads at the calls: what they answer waits
// for their next write, so answers made together leave together. The
// reader writes before it may wait for input and before it starts on the
// calls; a thread at the calls when it has none left or a tick has passed.
thread_local bool t_holding = false;

void send_line(Session& s, std::string line) {
  if (t_holding) {
    s.writer.hold(std::move(line));
  } else {
    s.writer.enqueue(std::move(line));
  }
}

void answer_error(Session& s, const json& id, std::int32_t code, std::string message) {
  send_line(s, error_line(id, code, std::move(message)));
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

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Reads the next non-blank line (or an over-long one); nullopt at end of input.
std::expected<std::optional<std::string>, std::string> next_line(LineSource& in) {
  for (;;) {
    auto line = in.read_line();
    if (!line || !*line || in.last_was_over_long() || !blank(**line)) return line;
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

// A tools/call that runs its tool: in the table of flights from the moment
// it is read, so a cancel finds it while it waits.
Call tool_call(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s,
               JsonRpcRequest request) {
  auto flight = std::make_shared<InFlight>();
  std::string key = request.id.dump();
  {
    std::lock_guard lock(s->flights_mutex);
    s->flights.emplace(key, flight);
  }
  RequestContext ctx{request.id, flight->stop.get_token(), s->peer};
  return [server, s, flight, key = std::move(key), request = std::move(request),
          ctx = std::move(ctx)]() -> std::optional<std::string> {
    // A call the client cancelled while it waited never runs.
    RequestOutcome outcome = flight->dropped ? RequestOutcome(std::unexpected(plain_error(codes::kInternalError,
                                                                                          "request cancelled")))
                                             : guarded(server, request, ctx);
    {
      std::lock_guard lock(s->flights_mutex);
      forget_flight(*s, key, flight);
      if (s->closed) return std::nullopt;
    }
    if (flight->dropped) return std::nullopt;
    return response_line(request.id, outcome);
  };
}

// The call as a job of the pool's, which sends its answer.
std::function<void()> pool_job(const std::shared_ptr<Session>& s, Call call) {
  return [s, call = std::move(call)] {
    if (auto line = call()) send_line(*s, std::move(*line));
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
  send_line(*s, response_line(request.id, std::get<RequestOutcome>(now)));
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
  if (request.method == "ping") return send_line(*s, result_line(request.id, "{}"));
  if (request.method == "tools/list") return send_line(*s, result_line(request.id, catalogue_of(*server).tools_list_text));
  RequestContext ctx{request.id, std::stop_token{}, s->peer};
  send_line(*s, response_line(request.id, guarded(server, request, ctx)));
}

// Hands every call still waiting in `calls` to the pool, in order. Under
// the reading mutex, so nobody takes one meanwhile.
void hand_calls_to_pool(const std::shared_ptr<Session>& s) {
  auto& calls = s->reading.calls;
  for (; !calls.empty(); calls.pop_front()) s->pool.submit(pool_job(s, std::move(calls.front())));
}

void shut_down(const McpServer& server, const std::shared_ptr<Session>& session) {
  Session& s = *session;
  {
    std::lock_guard lock(s.flights_mutex);
    s.closed = true;
    for (auto& [_, f] : s.flights) abandon(server, *f);
  }
  {
    std::lock_guard lock(s.reading.mutex);
    s.reading.closed = true;
    hand_calls_to_pool(session);  // calls never started: they see they were abandoned
  }
  s.reading.wake.notify_all();
  s.writer.close();
}

void end_reading(Session& s, std::expected<void, ServeError> end) {
  std::lock_guard lock(s.end_mutex);
  s.end = std::move(end);
  s.ended.notify_all();
}

using Clock = std::chrono::steady_clock;

// What the reader holds of its own: its answers to control messages, and
// those of the calls it ran (since when). Calls that other threads run are
// theirs to write.
struct Held {
  bool control = false;
  std::optional<Clock::time_point> calls_since;
  [[nodiscard]] bool any() const { return control || calls_since; }
};

// Runs the waiting calls on this thread, one after the other, until none is
// left; once the bound is reached the calls still waiting go to the pool's
// queue, in order. The thread counts among the runners already. Answers
// are held and written together once a tick has passed since the first of
// them (`held_since`, when some were held before), and at the end unless
// this is the reader, which then writes before it may wait for input. A
// reader (`spell` not 0) that loses the reading meanwhile stops after its
// call. Returns since when what is still held has waited.
std::optional<Clock::time_point> run_calls(const std::shared_ptr<Session>& s, std::uint64_t spell,
                                           std::optional<Clock::time_point> held_since = std::nullopt) {
  const bool reader = spell != 0;
  Reading& r = s->reading;
  const bool was_holding = std::exchange(t_holding, true);
  for (;;) {
    Call call;
    {
      std::lock_guard lock(r.mutex);
      // Another thread leaves the calls to the reader once it is at them,
      // and a reader that lost the reading leaves them to the new one.
      const bool leave_them = reader ? spell <= r.passed : r.away != 0;
      if (!leave_them && !r.calls.empty() && !s->pool.enter()) hand_calls_to_pool(s);
      if (r.calls.empty() || leave_them) {
        if (r.calls.empty()) r.held_up = false;
        --r.runners;
        break;
      }
      call = std::move(r.calls.front());
      r.calls.pop_front();
      ++r.taken;
      ++r.in_calls;
    }
    std::optional<std::string> line = call();
    call = nullptr;
    s->pool.leave();
    {
      std::lock_guard lock(r.mutex);
      --r.in_calls;
      r.held_up = false;
    }
    if (!line) continue;
    send_line(*s, std::move(*line));
    const auto now = Clock::now();
    if (!held_since) held_since = now;
    if (now - *held_since >= Reading::kTick) {
      s->writer.flush();
      held_since.reset();
    }
  }
  if (!reader) {
    s->writer.flush();
    held_since.reset();
  }
  t_holding = was_holding;
  return held_since;
}

// The reader has read all the input there is without waiting. It runs the
// waiting calls itself, unless threads at them are held up, having written
// the control answers it holds so that none waits behind a call; with no
// call to run it writes what it holds of its own, since it may wait for
// input next. It counts as away meanwhile, so a write the client does not
// take holds the reading no longer than a call does. `ran` tells whether it
// ran calls (their answers stay held: input may have come meanwhile).
// False when the reading went to another thread: this one stops reading.
bool catch_up(const std::shared_ptr<Session>& s, Held& held, bool& ran) {
  Reading& r = s->reading;
  std::uint64_t spell = 0;
  {
    std::lock_guard lock(r.mutex);
    ran = !r.calls.empty() && !r.held_up;
    if (ran) ++r.runners;
    spell = r.away = ++r.spells;
    r.unpark();
  }
  if (ran ? held.control : held.any()) {
    s->writer.flush();
    held = {};
  }
  if (ran) held.calls_since = run_calls(s, spell, held.calls_since);
  std::lock_guard lock(r.mutex);
  if (spell <= r.passed) return false;  // every earlier spell lost it too
  r.away = 0;
  return true;
}

// Queues a call for the reader to run once it has caught up with its input,
// without waking anyone.
void queue_call(Session& s, Call call) {
  std::lock_guard lock(s.reading.mutex);
  s.reading.calls.push_back(std::move(call));
  s.reading.unpark();
}

// The reading role, on a pool thread: one line after the other, answering
// all but tool runs and tasks/result waits itself and queuing tool calls,
// its answers held. When no whole line is there it catches up, and reads on
// (where it may wait for input) only once nothing of its own is held.
void read_requests(const std::shared_ptr<const McpServer>& server, const std::shared_ptr<Session>& s, LineSource& in) {
  t_holding = true;
  Held held;
  auto stop = [&](std::optional<std::expected<void, ServeError>> end) {
    t_holding = false;
    s->writer.flush();
    if (end) end_reading(*s, std::move(*end));
  };
  for (;;) {
    if (!in.line_ready()) {
      bool ran = false;
      if (!catch_up(s, held, ran)) return stop(std::nullopt);
      if (ran) continue;
    } else if (held.calls_since && Clock::now() - *held.calls_since >= Reading::kTick) {
      // Answers of calls do not wait for a long burst to be read.
      s->writer.flush();
      held = {};
    }
    auto line = in.read_line();
    if (!line) {
      return stop(std::unexpected(ServeError{ServeError::Stage::Loop, "cannot read the input: " + line.error()}));
    }
    if (!*line) return stop(std::expected<void, ServeError>{});
    if (!in.last_was_over_long() && blank(**line)) continue;
    auto parsed = parse_line(in, **line);
    if (!parsed) {
      answer_error(*s, nullptr, codes::kParseError, "Parse error: " + parsed.error());
      held.control = true;
      continue;
    }
    Message m = classify(std::move(*parsed));
    switch (m.kind) {
      case Message::Kind::Invalid:
        answer_error(*s, m.error_id, codes::kInvalidRequest, "Invalid Request");
        held.control = true;
        break;
      case Message::Kind::Response:
        VLOG_DEBUG(kTarget, "ignoring a response from the client");
        break;
      case Message::Kind::Notification:
        on_notification(*server, *s, m.request);
        break;
      case Message::Kind::Request:
        if (runs_a_tool(m.request)) {
          queue_call(*s, tool_call(server, s, std::move(m.request)));
        } else {
          on_request(server, s, std::move(m.request));
          held.control = true;
        }
        break;
    }
  }
}

// Looks every tick while there is work about, and parks after the idle time
// without any. What it mends, each once a whole tick has passed without a
// call taken:
// - the reader away from its input (at one call, or at one write the
//   client does not take): a pool thread takes the reading over, and the
//   old reader stops once that call or write is done;
// - calls waiting while every thread at them is inside a call: as many
//   threads again take them up, and the reader leaves the calls to them
//   until one of those calls ends. So a burst of slow calls spreads over
//   the pool within a few ticks, and a thread held up for a moment costs
//   one more;
// - calls waiting with nobody at them for ten ticks (input that keeps
//   coming keeps the reader reading): a pool thread takes them up.
// What is held is written first.
void watch(const std::shared_ptr<Session>& s) {
  Reading& r = s->reading;
  std::unique_lock lock(r.mutex);
  std::uint64_t seen_away = 0;
  std::uint64_t seen_taken = r.taken;
  auto quiet = std::chrono::milliseconds(0);
  // Calls wait with nobody at them only while the reader reads on; it runs
  // them once it has read what is there. Threads started for them sooner
  // would slow the reading of a long burst.
  constexpr int kReadingAhead = 10;
  int unattended = 0;  // ticks in a row with calls waiting and nobody at them
  auto last = Clock::now();  // each look at least a tick after the one before
  while (!r.closed) {
    if (quiet >= s->idle_time) {
      r.parked = true;
      r.wake.wait(lock, [&] { return !r.parked || r.closed; });
      quiet = std::chrono::milliseconds(0);
      last = Clock::now();
      continue;
    }
    if (r.wake.wait_until(lock, last + Reading::kTick, [&] { return r.closed; })) break;
    last = Clock::now();
    std::size_t more = 0;  // threads to start at the calls
    unattended = !r.calls.empty() && r.runners == 0 ? unattended + 1 : 0;
    if (r.runners > 0 && !r.calls.empty() && r.taken == seen_taken && r.in_calls == r.runners) {
      r.held_up = true;
      more = std::min(r.runners, r.calls.size());
    } else if (unattended >= kReadingAhead) {
      more = 1;
    }
    r.runners += more;
    // At its calls or its write for a tick without taking a call: one call,
    // or a write the client does not take, holds it up.
    const bool reader_stuck = r.away != 0 && r.away == seen_away && r.taken == seen_taken;
    if (reader_stuck) {
      r.passed = r.away;
      r.away = 0;
    }
    seen_away = r.away;
    seen_taken = r.taken;
    quiet = r.away == 0 && r.calls.empty() && r.runners == 0 ? quiet + Reading::kTick : std::chrono::milliseconds(0);
    if (!reader_stuck && more == 0) continue;
    lock.unlock();
    s->writer.flush();
    for (; more > 0; --more) s->pool.start_now(s->run_calls_job);
    if (reader_stuck) s->pool.start_now(s->read_job);
    lock.lock();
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
    shut_down(*server, session);
    return h;
  }
  // The session holds the job and the job only a weak hold on the session,
  // so dropping the session drops both.
  std::weak_ptr<Session> weak = session;
  session->read_job = [server, weak, &in] {
    if (auto s = weak.lock()) read_requests(server, s, in);
  };
  session->run_calls_job = [weak] {
    if (auto s = weak.lock()) (void)run_calls(s, 0);
  };
  std::thread([session] { watch(session); }).detach();
  session->pool.start_now(session->read_job);
  std::expected<void, ServeError> end;
  {
    std::unique_lock lock(session->end_mutex);
    session->ended.wait(lock, [&] { return session->end.has_value(); });
    end = std::move(*session->end);
  }
  shut_down(*server, session);
  return end;
}

}  // namespace velmora::daemon::mcp
