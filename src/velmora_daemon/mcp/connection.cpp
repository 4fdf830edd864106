#include "velmora_daemon/mcp/connection.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/input.hpp"
#include "velmora_daemon/mcp/line_io.hpp"
#include "velmora_daemon/mcp/mailbox.hpp"
#include "velmora_daemon/mcp/methods.hpp"
#include "velmora_daemon/mcp/output.hpp"
#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/response_line.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tasks.hpp"
#include "velmora_daemon/signals/signals.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";
// Writes made in one go before the loop looks at its other work.
constexpr int kWritesPerTurn = 16;
// How long the line under way when serving ends at once may take to leave.
constexpr auto kLastLineTime = std::chrono::seconds(1);
// How often the reading looks again while it waits for task-mode calls to
// start: their pool does not tell the loop.
constexpr auto kTaskLookTime = std::chrono::milliseconds(10);
// A line the quick look does not take is read in full on the loop up to this
// size (as fast as the quick look of a large one); a longer one is read on a
// thread of its own, so the loop never builds a large value.
constexpr std::size_t kLoopReadBytes = 65536;
// Threads that read such lines.
constexpr std::size_t kReaders = 2;
// Room for answers kept between batches.
constexpr std::size_t kKeptAnswers = 1024;
// Once a call or line of this size has ended, the memory its value took is
// handed back to the system: glibc keeps what the threads freed.
constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;

std::string describe(const Message& m) {
  switch (m.kind) {
    case Message::Kind::Request: return "request " + log::debug_quote(m.request.method);
    case Message::Kind::Notification: return "notification " + log::debug_quote(m.request.method);
    case Message::Kind::Response: return "a response";
    case Message::Kind::Invalid: break;
  }
  return "a message that is not a JSON-RPC request";
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// -32603 for whatever was thrown while a request was handled, logged with
// the request's id: nothing thrown ends the process or goes unseen.
McpError internal_error(const json& id, std::string_view what) {
  VLOG_ERROR(kTarget, "handling a request failed", log::disp("id", id.dump()), log::disp("error", std::string(what)));
  return plain_error(codes::kInternalError, "internal error: " + std::string(what));
}

template <class F>
RequestOutcome guarded(const json& id, F&& handle) {
  try {
    return handle();
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(id, e.what()));
  } catch (...) {
    return std::unexpected(internal_error(id, "unknown exception"));
  }
}

std::string parse_error_line(std::string_view error) {
  return error_line(nullptr, codes::kParseError, "Parse error: " + std::string(error));
}

// On the pool's thread: the call's arguments are read here, so the loop
// never builds their value. Whatever is thrown is answered.
std::string run_tool_call(const std::shared_ptr<const McpServer>& server, const json& id, const std::string& tool,
                          CallInput& call, RequestContext ctx) {
  ctx.id = id;
  std::optional<std::string> refused;
  const RequestOutcome outcome = guarded(id, [&]() -> RequestOutcome {
    auto arguments = take_arguments(call);
    // The loop's quick look took the line, so this reading does too; were it
    // not so, the line would be answered as any line that does not read.
    if (!arguments) {
      refused = parse_error_line(arguments.error());
      return json(nullptr);
    }
    auto answer = call_tool_route(CallContext{server, std::move(ctx), tool, std::move(*arguments), false});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return to_json(*answer);
  });
  if (refused) return std::move(*refused);
  return response_line(id, outcome);
}

// On a reader thread: a line the quick look did not take, read in full.
// What the loop needs comes back to it; the rest of the value is let go
// here.
Answer read_in_full(std::shared_ptr<Flight> flight, std::string& line) {
  Answer a{std::string(), std::move(flight), std::nullopt, nullptr};
  try {
    auto parsed = read_request_line(line);
    std::string().swap(line);
    if (!parsed) {
      a.line = parse_error_line(parsed.error());
      return a;
    }
    Message m = classify_message(std::move(*parsed));
    auto read = std::make_unique<ReadLine>(ReadLine{class_of(m), std::nullopt});
    if (is_tool_call(m)) read->call = std::move(m.request);
    a.read = std::move(read);
  } catch (const std::exception& e) {
    a.line = response_line(nullptr, std::unexpected(internal_error(nullptr, e.what())));
  } catch (...) {
    a.line = response_line(nullptr, std::unexpected(internal_error(nullptr, "unknown exception")));
  }
  return a;
}

// One connection's life: the handshake, the lines and the bounds on reading
// them, the requests in flight and their ends, the writing, and the end.
// Everything but `pool_` and the mailbox is touched by the loop's thread
// alone, so none of it needs a lock.
class Connection {
 public:
  Connection(std::shared_ptr<const McpServer> server, int in_fd, int out_fd, const ServeLimits& limits,
             ServeProbe* probe)
      : server_(std::move(server)),
        probe_(probe),
        in_fd_(in_fd),
        out_fd_(out_fd),
        bound_(limits.output_bytes),
        max_line_(limits.max_line_bytes),
        running_calls_(std::max<std::size_t>(limits.tool_threads, 1)),
        waiting_calls_(limits.waiting_calls),
        waiting_call_bytes_(limits.waiting_call_bytes),
        in_pollable_(pollable(in_fd, EPOLLIN)),
        out_pollable_(pollable(out_fd, EPOLLOUT)),
        pool_(std::max<std::size_t>(limits.tool_threads, 1), limits.idle_time),
        readers_(kReaders, limits.idle_time) {
    if (in_pollable_) {
      in_flags_.emplace(in_fd_);
      in_desc_.emplace(io_, in_fd_);
    }
    if (out_pollable_) {
      out_flags_.emplace(out_fd_);
      out_desc_.emplace(io_, out_fd_);
    }
    end_on_signals_ = limits.end_on_signals;
    if (mailbox_->fd() >= 0) wake_desc_.emplace(io_, mailbox_->fd());
  }

  ~Connection() {
    mailbox_->close();
    reader_.reset();
    // The descriptors belong to the caller.
    if (in_desc_) (void)in_desc_->release();
    if (out_desc_) (void)out_desc_->release();
    if (wake_desc_) (void)wake_desc_->release();  // the mailbox's
  }

  std::expected<void, ServeError> run() {
    if (!wake_desc_) {
      return std::unexpected(ServeError{ServeError::Stage::Init,
                                        std::string("cannot make an eventfd: ") + std::strerror(errno)});
    }
    wait_answers();
    if (end_on_signals_) {
      // From the thread that watches for signals, into the loop.
      shutdown::install();
      signals_ = shutdown::subscribe([mailbox = mailbox_, self = this](int sig) {
        mailbox->post([self, sig] { self->on_signal(sig); });
      });
    }
    if (!in_pollable_) {
      reader_.emplace(in_fd_, [mailbox = mailbox_, self = this](std::string chunk, int error) {
        mailbox->post([self, chunk = std::move(chunk), error]() mutable { self->on_chunk(chunk, error); });
      });
    }
    // Kept running while calls may still post answers; serving ends by stop().
    auto guard = asio::make_work_guard(io_);
    want_input();
    io_.run();
    // Calls still running or waiting are given up; their answers go nowhere.
    mailbox_->close();
    for (auto& [_, f] : flights_) abandon(*f);
    for (auto& f : readings_) abandon(*f);
    // So are the tasks still running: nobody can ask for their outcome now.
    if (server_->tasks) server_->tasks->cancel_all();
    return end_ ? std::move(*end_) : std::expected<void, ServeError>{};
  }

 private:
  // ---- input ----

  // Asks for the next chunk of input unless one is asked for already, the
  // reading has ended, too many answers wait to be written or too many calls
  // wait for a thread.
  void want_input() {
    if (!reading_ || input_asked_) return;
    if (paused() || calls_full()) return stall();
    if (tasks_full()) {
      stall();
      look_at_tasks_later();
      return;
    }
    input_asked_ = true;
    if (probe_) probe_->reading_stopped = false;
    if (reader_) {
      reader_->want_more();
    } else {
      read_input();
    }
  }

  // Asio tries the read at once: what it reads is handled after the work
  // already queued (the answers and writes that came meanwhile go first),
  // and when there is nothing yet it waits for the descriptor without
  // re-arming it in epoll (a wait of its own would, each time).
  void read_input() {
    in_desc_->async_read_some(asio::buffer(chunk_), [this](const asio::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::eof) return on_chunk({}, 0);
      on_chunk(std::string_view(chunk_.data(), ec ? 0 : n), ec ? ec.value() : 0);
    });
  }

  // A read's result: bytes, the end (nothing), or an errno.
  void on_chunk(std::string_view bytes, int error) {
    input_asked_ = false;
    if (!reading_) return;
    if (error != 0) {
      return end_at_once(std::unexpected(
          ServeError{ServeError::Stage::Loop, std::string("cannot read the input: ") + std::strerror(error)}));
    }
    if (bytes.empty()) {
      lines_.end();
    } else {
      lines_.append(bytes.data(), bytes.size());
    }
    take_lines();
  }

  // Handles the lines buffered, while the output has room, then asks for
  // more input or ends the reading at the end of the stream.
  void take_lines() {
    while (reading_) {
      if (paused()) {
        stall();
        break;
      }
      auto line = lines_.next();
      if (!line) break;
      on_line(*line);
    }
    // The answers due leave first, so none waits for the calls' start.
    flush();
    start_jobs();
    if (!reading_ || stalled_) return;
    if (lines_.done()) return end_of_input();
    want_input();
  }

  [[nodiscard]] bool paused() const { return out_.bytes() > bound_; }

  // The reading waits for a bound to clear; resume() goes on with it.
  void stall() {
    stalled_ = true;
    if (probe_ && !probe_->reading_stopped) {
      ++probe_->reading_stops;
      probe_->reading_stopped = true;
    }
  }

  // Lines already read are still handled past this bound (so control
  // messages among them are answered); only the reading waits.
  [[nodiscard]] bool calls_full() const {
    return (calls_ > running_calls_ && calls_ - running_calls_ > waiting_calls_) || held_bytes_ > waiting_call_bytes_;
  }

  [[nodiscard]] bool tasks_full() const { return server_->tasks && server_->tasks->waiting() > waiting_calls_; }

  void look_at_tasks_later() {
    if (task_timer_armed_) return;
    task_timer_armed_ = true;
    task_timer_.expires_after(kTaskLookTime);
    task_timer_.async_wait([this](const asio::error_code& ec) {
      task_timer_armed_ = false;
      if (!ec) resume();
    });
  }

  // After output drained or calls ended: the lines read go on, then the reading.
  void resume() {
    if (!stalled_ || paused()) return;
    stalled_ = false;
    take_lines();
  }

  void on_line(LineBuffer::Line& line) {
    if (probe_) ++probe_->lines;
    if (!line.over_long && blank(line.text)) return;
    if (phase_ != Phase::Serving) {
      auto parsed = parse_line(line);
      return handshake_line(parsed);
    }
    if (line.over_long) return send(parse_error_line(over_long_text()));
    LineClass c = classifier_.classify(line.text);
    line_held_ = std::max<std::size_t>(line.text.size() + c.value_bytes, 1);
    if (c.kind != LineClass::Kind::Unsure) return on_class(std::move(c), std::move(line.text));
    if (line.text.size() > kLoopReadBytes) return read_elsewhere(std::move(line.text));
    auto parsed = read_request_line(line.text);
    if (!parsed) return send(parse_error_line(parsed.error()));
    on_read(classify_message(std::move(*parsed)));
  }

  // A message read in full: a tools/call keeps its value for the call; of
  // anything else the loop keeps what the quick look would have said.
  void on_read(Message m) {
    LineClass c = class_of(m);
    if (is_tool_call(m)) {
      return on_class(std::move(c), std::move(m.request));
    }
    on_class(std::move(c), std::string());
  }

  // Every line after the handshake is answered from what the quick look
  // says of it, by the method table; `call` is the line, or its value when
  // read in full, and is used by a tools/call alone, whose value is built on
  // the thread that runs it.
  void on_class(LineClass c, CallInput call) {
    switch (c.kind) {
      case LineClass::Kind::Refused: return send(parse_error_line(c.refusal));
      case LineClass::Kind::Unsure:
      case LineClass::Kind::Invalid: return send(error_line(c.id, codes::kInvalidRequest, "Invalid Request"));
      case LineClass::Kind::Response: VLOG_DEBUG(kTarget, "ignoring a response from the client"); return;
      case LineClass::Kind::Notification: return on_notification(c);
      case LineClass::Kind::Request: break;
    }
    const Method* method = find_request(c.method);
    if (!method) return send(response_line(c.id, std::unexpected(method_not_found(c.method))));
    switch (method->kind) {
      case MethodKind::ToolCall: return start_call(c, std::move(call));
      case MethodKind::TaskResult: return start_result_wait(c);
      case MethodKind::Initialize: {
        // The handshake stored the client's parameters; a later initialize
        // gets the same answer and changes nothing.
        RequestContext ctx{c.id, std::stop_token{}, peer_};
        return send(response_line(c.id, guarded(c.id, [&]() -> RequestOutcome { return handle_initialize(nullptr, ctx); })));
      }
      case MethodKind::Answer: return answer_now(*method, c);
      case MethodKind::Initialized:
      case MethodKind::Cancelled: break;  // find_request gives no notification
    }
  }

  void answer_now(const Method& method, const LineClass& c) {
    if (method.result_text) return send(result_line(c.id, method.result_text(*server_)));
    send(response_line(c.id, guarded(c.id, [&] { return method.answer(*server_, c); })));
  }

  // A tools/call the checks refuse is answered at once; the others run on
  // the pool or become their task.
  void start_call(const LineClass& c, CallInput call) {
    if (auto refused = tool_call_refusal(*server_, c)) {
      return send(response_line(c.id, std::unexpected(std::move(*refused))));
    }
    if (c.has_task) return start_task_call(c, std::move(call));
    start_tool_call(c.id, *c.tool_name, std::move(call));
  }

  // A task-mode tools/call: the task exists once this returns, so what the
  // client sends next about it finds it. The task's work reads the call's
  // arguments on its own thread, and its request counts against the bound
  // until the work lets go of it.
  void start_task_call(const LineClass& c, CallInput call) {
    RequestContext ctx{c.id, std::stop_token{}, peer_};
    send(response_line(c.id, guarded(c.id, [&]() -> RequestOutcome {
      auto flight = std::make_shared<Flight>();
      flight->task = true;
      flight->held = line_held_;
      held_bytes_ += flight->held;
      auto hold = std::make_shared<HeldRequest>(mailbox_, std::move(flight));
      return enqueue_tool_call_task(server_, c, std::move(call), ctx, std::move(hold));
    })));
  }

  // A line of more than kLoopReadBytes that the quick look did not take:
  // read on a reader thread, counted as a call meanwhile (its bytes against
  // the bound). What it asks of the loop is done when it comes back, so the
  // lines behind it do not wait for its reading.
  void read_elsewhere(std::string line) {
    auto flight = std::make_shared<Flight>();
    flight->reading = true;
    flight->held = line_held_;
    ++calls_;
    held_bytes_ += flight->held;
    readings_.push_back(flight);
    if (probe_) ++probe_->read_elsewhere;
    readers_.submit([mailbox = mailbox_, flight, line = std::move(line)]() mutable {
      mailbox->deliver(read_in_full(flight, line));
    });
  }

  void on_read_elsewhere(Answer& a) {
    std::erase(readings_, a.flight);
    // A request its client cancelled while it was being read is not answered.
    const bool cancelled = a.read && a.read->c.kind == LineClass::Kind::Request &&
                           cancelled_while_read_.erase(a.read->c.id.dump()) > 0;
    if (readings_.empty()) cancelled_while_read_.clear();
    if (a.flight->dropped || cancelled) return;
    if (a.line) return send(std::move(*a.line));
    ReadLine& read = *a.read;
    line_held_ = a.flight->held;
    on_class(std::move(read.c), read.call ? CallInput(std::move(*read.call)) : CallInput(std::string()));
  }

  [[nodiscard]] std::string over_long_text() const {
    return "line longer than " + std::to_string(max_line_) + " bytes";
  }

  // The line as JSON, or why not; an over-long line was never held.
  [[nodiscard]] std::expected<ParsedJson, std::string> parse_line(const LineBuffer::Line& line) const {
    if (line.over_long) return std::unexpected(over_long_text());
    return read_request_line(line.text);
  }

  void handshake_line(std::expected<ParsedJson, std::string>& parsed) {
    if (!parsed) {
      return fail_init(std::string(phase_ == Phase::AwaitInitialize ? "expected an initialize request"
                                                                    : "expected the initialized notification") +
                       ", got a line that is not JSON: " + parsed.error());
    }
    Message m = classify_message(std::move(*parsed));
    if (m.kind == Message::Kind::Request && m.request.method == "ping") {
      return answer_now(*find_request("ping"), class_of(m));
    }
    if (phase_ == Phase::AwaitInitialize) {
      const Method* method = m.kind == Message::Kind::Request ? find_request(m.request.method) : nullptr;
      if (!method || method->kind != MethodKind::Initialize) {
        return fail_init("expected an initialize request, got " + describe(m));
      }
      RequestContext ctx{m.request.id, std::stop_token{}, peer_};
      send(response_line(m.request.id,
                         guarded(m.request.id, [&]() -> RequestOutcome { return handle_initialize(m.request.params, ctx); })));
      phase_ = Phase::AwaitInitialized;
      return;
    }
    const Method* notification =
        m.kind == Message::Kind::Notification ? find_notification(m.request.method) : nullptr;
    if (notification && notification->kind == MethodKind::Initialized) {
      VLOG_INFO(kTarget, "client initialized");
      phase_ = Phase::Serving;
      return;
    }
    fail_init("expected the initialized notification, got " + describe(m));
  }

  // ---- requests ----

  // Notifications the table does not name are read and ignored.
  void on_notification(const LineClass& c) {
    const Method* method = find_notification(c.method);
    if (!method) return;
    if (method->kind == MethodKind::Initialized) {
      VLOG_INFO(kTarget, "client initialized");
    } else if (method->kind == MethodKind::Cancelled) {
      if (!c.cancel_id) return;
      const std::string key = c.cancel_id->dump();
      auto [lo, hi] = flights_.equal_range(key);
      if (lo == hi && !readings_.empty()) cancelled_while_read_.insert(key);
      for (auto it = lo; it != hi;) {
        // A withdrawn tasks/result wait is never woken: it ends here.
        it = abandon(*it->second) ? flights_.erase(it) : std::next(it);
      }
      maybe_finish();
    }
  }

  std::shared_ptr<Flight> add_flight(const json& id) {
    auto flight = std::make_shared<Flight>();
    flights_.emplace(id.dump(), flight);
    return flight;
  }

  void start_tool_call(const json& id, std::string tool, CallInput call) {
    std::string key = id.dump();
    auto flight = std::make_shared<Flight>();
    flight->held = line_held_;
    ++calls_;
    held_bytes_ += flight->held;
    flights_.emplace(key, flight);
    jobs_.push_back([server = server_, mailbox = mailbox_, peer = peer_, flight, id, key = std::move(key),
                     tool = std::move(tool), call = std::move(call)]() mutable {
      // A call the client gave up while it waited never runs.
      std::optional<std::string> answer;
      const std::stop_token stop = flight->stop.get_token();
      try {
        if (!stop.stop_requested()) answer = run_tool_call(server, id, tool, call, RequestContext{nullptr, stop, peer});
        call = std::string();  // its value goes before the loop hears of the end
      } catch (const std::exception& e) {
        // The call's failures are answered inside; this is the writing of
        // the answer itself failing (out of memory).
        answer = response_line(id, std::unexpected(internal_error(id, e.what())));
      }
      mailbox->deliver(Answer{std::move(key), flight, std::move(answer), nullptr});
    });
  }

  // Answered now when the task has ended (or is unknown), otherwise once it
  // ends: the thread that ends it wakes the wait through the mailbox and the
  // loop looks again, so a wait withdrawn before the loop sees the wake
  // takes nothing and the outcome stays for the next tasks/result.
  void start_result_wait(const LineClass& c) {
    auto flight = add_flight(c.id);
    auto now = await_tasks_result(*server_, c.task_id, wake_of(c.id.dump(), flight));
    settle_result_wait(c.id, flight, std::move(now));
  }

  ResultWaiter wake_of(std::string key, const std::shared_ptr<Flight>& flight) {
    return [mailbox = mailbox_, key = std::move(key), flight] {
      mailbox->deliver(Answer{key, flight, std::nullopt, nullptr});
    };
  }

  void settle_result_wait(const json& id, const std::shared_ptr<Flight>& flight,
                          std::variant<TaskAnswer, PendingResult> now) {
    if (auto* pending = std::get_if<PendingResult>(&now)) {
      flight->pending = std::move(*pending);
      return;
    }
    forget(id.dump(), flight);
    send(answer_line(id, std::get<TaskAnswer>(now)));
  }

  // The wait's task has ended: unless the client withdrew it meanwhile, it
  // looks again.
  void on_wake(Answer& a) {
    if (a.flight->dropped) return forget(a.key, a.flight);
    const std::string task_id = a.flight->pending->task_id;
    auto now = server_->tasks->await_result(task_id, wake_of(a.key, a.flight));
    settle_result_wait(json::parse(a.key), a.flight, std::move(now));
  }

  // Reads the mailbox's eventfd (a read, as for the input, so no re-arming
  // in epoll), then takes the answers.
  void wait_answers() {
    wake_desc_->async_read_some(asio::buffer(&wake_count_, sizeof wake_count_), [this](const asio::error_code& ec,
                                                                                       std::size_t) {
      if (ec) return;
      mailbox_->take(taken_);
      on_answers(taken_);
      taken_.clear();
      // The room of a large batch goes; the usual one's is kept.
      if (taken_.capacity() > kKeptAnswers) std::vector<Answer>().swap(taken_);
      wait_answers();
    });
  }

  void on_answers(std::vector<Answer>& answers) {
    bool trim = false;
    for (auto& a : answers) {
      if (a.flight->held > 0) {
        if (!a.flight->task) --calls_;
        held_bytes_ -= a.flight->held;
        trim = trim || a.flight->held >= kTrimAfterBytes;
      }
      if (a.flight->task) continue;  // a task's work let go of its request
      if (a.flight->reading) {
        on_read_elsewhere(a);
        continue;
      }
      if (a.flight->pending) {
        on_wake(a);
        continue;
      }
      forget(a.key, a.flight);
      if (a.line && !a.flight->dropped) send(std::move(*a.line));
    }
    start_jobs();  // the calls that lines read elsewhere turned out to be
    if (trim) readers_.submit([] { (void)::malloc_trim(0); });
    flush();  // and resume, now that calls ended
  }

  // The calls read since the last look go to the pool together.
  void start_jobs() {
    if (jobs_.empty()) return;
    pool_.submit_all(std::move(jobs_));
    jobs_.clear();
  }

  void forget(const std::string& key, const std::shared_ptr<Flight>& flight) {
    auto [lo, hi] = flights_.equal_range(key);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == flight) {
        flights_.erase(it);
        return;
      }
    }
  }

  // Stops the request's work and ends its tasks/result wait; nothing is sent
  // for it. True when nothing will call back for it any more.
  bool abandon(Flight& f) {
    f.dropped = true;
    f.stop.request_stop();
    return f.pending && server_->tasks->withdraw(*f.pending);
  }

  // ---- output ----

  // Queues the line; the loop's work that sends flushes once at its end, so
  // answers made together leave together.
  void send(std::string line) {
    if (broken_) return;
    out_.push(std::move(line));
  }

  // A flush after the other work.
  void schedule_flush() {
    if (flush_posted_ || out_waiting_) return;
    flush_posted_ = true;
    asio::post(io_, [this] {
      flush_posted_ = false;
      flush();
    });
  }

  // Writes what the descriptor takes without waiting; the rest waits for it
  // to be writable.
  void flush() {
    // While the output is waited for, that wait writes.
    for (int turn = 0; !out_waiting_ && turn < kWritesPerTurn && !out_.empty() && !broken_;) {
      const ssize_t n = out_.write_to(out_fd_);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
        VLOG_ERROR(kTarget, "cannot write to the client; dropping further responses",
                   log::disp("error", std::strerror(errno)));
        broken_ = true;
        out_.clear();
        if (!reading_) return client_gone();
        break;
      }
      ++turn;
    }
    if (!out_.empty() && !broken_) schedule_flush();  // more than a turn's worth: after the other work
    // Posted: the reading flushes itself.
    if (stalled_ && !paused()) asio::post(io_, [this] { resume(); });
    maybe_finish();
  }

  void wait_writable() {
    if (!out_desc_) {
      // Not watchable, so it should never have refused: try again after the other work.
      schedule_flush();
      return;
    }
    out_waiting_ = true;
    out_desc_->async_wait(asio::posix::descriptor_base::wait_write, [this](const asio::error_code& ec) {
      out_waiting_ = false;
      if (!ec) flush();
    });
  }

  // ---- the end ----

  void end_of_input() {
    reading_ = false;
    if (probe_) probe_->input_ended = true;
    if (phase_ == Phase::AwaitInitialize) return fail_init("connection closed before the initialize request");
    if (phase_ == Phase::AwaitInitialized) return fail_init("connection closed before the initialized notification");
    if (!flights_.empty() || !readings_.empty()) {
      if (output_gone()) return client_gone();
      watch_output();
    }
    maybe_finish();
  }

  // Whether no answer can reach the client any more: a write failed, or its
  // end of the output is closed (poll reports POLLERR on a pipe without a
  // reader, POLLHUP on a socket or terminal hung up).
  [[nodiscard]] bool output_gone() const {
    if (broken_) return true;
    if (!out_pollable_) return false;
    pollfd p{out_fd_, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  // Once the input has ended, the calls still in flight are waited for only
  // while their answers can still be written.
  void watch_output() {
    if (!out_desc_ || watching_output_) return;
    watching_output_ = true;
    out_desc_->async_wait(asio::posix::descriptor_base::wait_error, [this](const asio::error_code& ec) {
      watching_output_ = false;
      if (ec || ending_) return;
      if (output_gone()) return client_gone();
      watch_output();
    });
  }

  // The input has ended and no answer can be written: the calls in flight
  // are abandoned (their stop tokens requested, which ends their worker
  // requests) and serving ends as at the end of input.
  void client_gone() {
    if (ending_) return;
    VLOG_INFO(kTarget, "the client is gone; abandoning the requests in flight",
              log::num("requests", static_cast<std::int64_t>(flights_.size() + readings_.size())));
    broken_ = true;
    out_.clear();
    end_at_once(std::expected<void, ServeError>{});
  }

  // The handshake failed: what was answered still leaves, then serving ends.
  void fail_init(std::string message) {
    reading_ = false;
    end_ = std::unexpected(ServeError{ServeError::Stage::Init, std::move(message)});
    maybe_finish();
  }

  // What a signal does, on the loop's thread, whatever delivers it. Another
  // one while the last line is finishing ends serving there.
  void on_signal(int sig) {
    if (ending_) return io_.stop();
    VLOG_DEBUG(kTarget, "serving ends on a signal", log::num("signal", static_cast<std::int64_t>(sig)));
    end_at_once(std::expected<void, ServeError>{});
  }

  // Reading fails, or a signal: nothing more is read or waited for. What
  // the client takes now is written; a line left part-written is finished
  // if the client takes it within a second, so the output ends on a whole
  // line; the answers not begun are dropped.
  void end_at_once(std::expected<void, ServeError> end) {
    reading_ = false;
    ending_ = true;
    if (!end_) end_ = std::move(end);
    for (auto& [_, f] : flights_) abandon(*f);
    flights_.clear();
    for (auto& f : readings_) abandon(*f);
    readings_.clear();
    flush();
    if (broken_ || !out_.started()) return io_.stop();
    out_.keep_first();
    last_line_timer_.expires_after(kLastLineTime);
    last_line_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) io_.stop();
    });
    // The write under way (or its wait for room) goes on; maybe_finish ends
    // serving once the line is out.
  }

  // Ends serving once the reading has ended and every request read has its
  // answer written (or the client's end is gone).
  void maybe_finish() {
    if (reading_ || !flights_.empty() || !readings_.empty() || (!out_.empty() && !broken_)) return;
    io_.stop();
  }

  enum class Phase { AwaitInitialize, AwaitInitialized, Serving };

  std::shared_ptr<const McpServer> server_;
  ServeProbe* const probe_;  // tests' only
  const int in_fd_;
  const int out_fd_;
  const std::size_t bound_;
  const std::size_t max_line_;
  const std::size_t running_calls_;  // the pool's bound
  const std::size_t waiting_calls_;
  const std::size_t waiting_call_bytes_;
  const bool in_pollable_;
  const bool out_pollable_;
  std::optional<NonBlocking> in_flags_;
  std::optional<NonBlocking> out_flags_;

  asio::io_context io_{1};
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>(io_);
  std::optional<asio::posix::stream_descriptor> wake_desc_;  // the mailbox's eventfd
  std::uint64_t wake_count_ = 0;                              // what the eventfd read gives
  std::vector<Answer> taken_;                                 // the answers being handled
  std::optional<asio::posix::stream_descriptor> in_desc_;
  std::optional<asio::posix::stream_descriptor> out_desc_;
  bool end_on_signals_ = false;
  shutdown::Subscription signals_;
  asio::steady_timer last_line_timer_{io_};
  asio::steady_timer task_timer_{io_};
  bool task_timer_armed_ = false;
  std::optional<InputThread> reader_;
  common::BlockingPool pool_;
  common::BlockingPool readers_;  // read lines the quick look did not take

  std::shared_ptr<PeerRecord> peer_ = std::make_shared<PeerRecord>();
  Phase phase_ = Phase::AwaitInitialize;
  std::optional<std::expected<void, ServeError>> end_;

  std::vector<char> chunk_ = std::vector<char>(kReadChunk);
  LineBuffer lines_{max_line_};
  bool reading_ = true;      // until the end of input, a failure or a signal
  bool input_asked_ = false;  // a read is under way or being waited for
  bool stalled_ = false;      // reading stopped for room in the output or for calls to start
  bool ending_ = false;       // serving ends at once: the line under way is finishing
  bool watching_output_ = false;  // for the client's end of it to close, once the input has ended
  std::size_t line_held_ = 0;  // what the line being handled counts against the bound
  LineClassifier classifier_;

  std::multimap<std::string, std::shared_ptr<Flight>> flights_;  // by the id's JSON text
  std::vector<std::shared_ptr<Flight>> readings_;                // lines being read elsewhere
  std::set<std::string> cancelled_while_read_;  // ids cancelled while such lines were read
  std::vector<std::function<void()>> jobs_;                      // calls read, not yet given to the pool
  std::size_t calls_ = 0;       // tool calls read and not yet ended: running or waiting for a thread
  // What the requests not yet answered hold (those calls, lines being read,
  // task-mode calls' requests their work holds): lines and values.
  std::size_t held_bytes_ = 0;

  OutputQueue out_;
  bool flush_posted_ = false;
  bool out_waiting_ = false;  // waiting for the output to take more
  bool broken_ = false;
};

}  // namespace

std::string ServeError::to_string() const {
  return std::string("velmora-mcp ") + (stage == Stage::Init ? "serve init" : "serve loop") + " failed: " + message;
}

std::expected<void, ServeError> serve(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                                      const ServeLimits& limits, ServeProbe* probe) {
  Connection connection(std::move(server), in_fd, out_fd, limits, probe);
  return connection.run();
}

}  // namespace velmora::daemon::mcp
