#include "velmora_daemon/mcp/connection.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_daemon/mcp/flights.hpp"
#include "velmora_daemon/mcp/internal/overloaded.hpp"
#include "velmora_daemon/mcp/line_io.hpp"
#include "velmora_daemon/mcp/mailbox.hpp"
#include "velmora_daemon/mcp/memory_return.hpp"
#include "velmora_daemon/mcp/methods.hpp"
#include "velmora_daemon/mcp/request_line.hpp"
#include "velmora_daemon/mcp/response_line.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tasks.hpp"
#include "velmora_daemon/mcp/transport.hpp"
#include "velmora_daemon/signals/signals.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velmora_daemon::mcp";
// How long the line under way when serving ends at once may take to leave.
constexpr auto kLastLineTime = std::chrono::seconds(1);
// A line the quick look does not take is read in full on the loop up to this
// size (as fast as the quick look of a large one); a longer one is read on a
// thread of its own, so the loop never builds a large value.
constexpr std::size_t kLoopReadBytes = 65536;
// Threads that read such lines.
constexpr std::size_t kReaders = 2;
// Room for ends kept between batches.
constexpr std::size_t kKeptEnds = 1024;

using internal::Overloaded;

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string parse_error_line(std::string_view error) {
  return error_line(nullptr, codes::kParseError, "Parse error: " + std::string(error));
}

// What the handshake says of a message it did not expect.
std::string describe(const LineClass& c) {
  switch (c.kind) {
    case LineClass::Kind::Request:
      return "request " + log::debug_quote(c.method);
    case LineClass::Kind::Notification:
      return "notification " + log::debug_quote(c.method);
    case LineClass::Kind::Response:
      return "a response";
    case LineClass::Kind::Refused:
    case LineClass::Kind::Unsure:
      return "a line that is not JSON: " + c.refusal;
    case LineClass::Kind::Invalid:
      break;
  }
  return "a message that is not a JSON-RPC request";
}

// On the pool's thread: the call's arguments are read here, so the loop
// never builds their value. Whatever is thrown is answered.
std::string run_tool_call(const std::shared_ptr<const McpServer>& server, const std::string& tool, CallInput& call,
                          RequestContext ctx) {
  const json id = ctx.id;
  try {
    auto arguments = read_call_arguments(call);
    // The loop's quick look took the line, so this reading does too; were it
    // not so, the line would be answered as any line that does not read.
    if (!arguments) return parse_error_line(arguments.error());
    auto answer = call_tool_route(CallContext{server, std::move(ctx), tool, std::move(*arguments), false});
    if (!answer) return response_line(id, std::unexpected(std::move(answer.error())));
    return response_line(id, to_json(*answer));
  } catch (const std::exception& e) {
    return response_line(id, std::unexpected(internal_error(id, e.what())));
  } catch (...) {
    return response_line(id, std::unexpected(internal_error(id, "unknown exception")));
  }
}

// On a reader thread: a line the quick look did not take, read in full.
// What the loop needs comes back to it; the rest of the value is let go
// here.
Ended read_in_full(FlightNo flight, std::string& line) {
  Ended ended{flight, std::monostate{}};
  try {
    auto parsed = read_request_line(line);
    std::string().swap(line);
    if (!parsed) {
      ended.what = parse_error_line(parsed.error());
      return ended;
    }
    Message m = classify_message(std::move(*parsed));
    ReadLine read{class_of(m), std::nullopt};
    if (keeps_value(m)) read.call = std::move(m.request);
    ended.what = std::move(read);
  } catch (const std::exception& e) {
    ended.what = response_line(nullptr, std::unexpected(internal_error(nullptr, e.what())));
  } catch (...) {
    ended.what = response_line(nullptr, std::unexpected(internal_error(nullptr, "unknown exception")));
  }
  return ended;
}

// One connection's life: the handshake, the lines and what they may take,
// the requests in flight and their ends, and the end. The transport owns the
// descriptors, the method table decides what each message does, the flights
// hold the requests in flight. Everything but the pools and the mailbox is
// touched by the loop's thread alone, so none of it needs a lock.
class Connection final : public RequestHost, private Transport::Events {
 public:
  Connection(std::shared_ptr<const McpServer> server, int in_fd, int out_fd, const ServeLimits& limits,
             ServeProbe* probe)
      : server_(std::move(server)),
        limits_(limits),
        probe_(probe),
        transport_(io_, mailbox_, in_fd, out_fd, *this),
        pool_(threads_, limits.idle_time),
        readers_(kReaders, limits.idle_time) {
    if (mailbox_->fd() >= 0) wake_desc_.emplace(io_, mailbox_->fd());
  }

  ~Connection() {
    mailbox_->close();
    if (wake_desc_) (void)wake_desc_->release();  // the mailbox's
  }

  std::expected<void, ServeError> run() {
    if (!wake_desc_) {
      return std::unexpected(
          ServeError{ServeError::Stage::Init, std::string("cannot make an eventfd: ") + std::strerror(errno)});
    }
    wait_ends();
    if (limits_.end_on_signals) {
      // From the thread that watches for signals, into the loop.
      signals_ = signals::subscribe(
          [mailbox = mailbox_, self = this](int sig) { mailbox->post([self, sig] { self->on_signal(sig); }); });
    }
    // Kept running while calls may still end; serving ends by io_.stop().
    auto guard = asio::make_work_guard(io_);
    want_input();
    io_.run();
    // Calls still running or waiting are given up; their answers go nowhere.
    mailbox_->close();
    abandon_all();
    // So are the tasks still running: nobody can ask for their outcome now.
    server_->tasks->cancel_all();
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

  // ---- what the method table asks of the connection ----

  const std::shared_ptr<const McpServer>& server() const override { return server_; }
  const std::shared_ptr<PeerRecord>& peer() const override { return peer_; }

  void start_call(Incoming& call) override {
    flights_.add(Flight{call.parts.id, line_.held, line_.in_reserve,
                        QueuedCall{std::move(call.input), *call.parts.tool_name, line_.value_bytes}});
  }

  std::shared_ptr<const void> hold_request() override {
    const FlightNo no = flights_.add(Flight{nullptr, line_.held + line_.value_bytes, line_.in_reserve, TaskRequest{}});
    return std::make_shared<HeldRequest>(mailbox_, no);
  }

  // Answered now when the task has ended (or is unknown), otherwise once it
  // ends: the thread that ends it wakes the wait through the mailbox and the
  // loop looks again, so a wait withdrawn before the loop sees the wake
  // takes nothing and the outcome stays for the next tasks/result.
  Reply await_result(const Incoming& request) override {
    const FlightNo no = flights_.add(Flight{request.parts.id, kFlightRecordBytes, line_.in_reserve, ResultWait{}});
    auto now = await_tasks_result(*server_, request.parts.task_id, wake_of(no));
    if (auto* pending = std::get_if<PendingResult>(&now)) {
      std::get<ResultWait>(flights_.find(no)->state).pending = std::move(*pending);
      return Later{};
    }
    flights_.remove(no);
    return std::move(std::get<ResultText>(now));
  }

  // A call cancelled while it waits for a thread never runs; one running is
  // asked to stop and its answer dropped; a withdrawn tasks/result wait is
  // never woken, or, woken already, takes nothing.
  void cancel(const json& request_id) override {
    const auto named = flights_.with_id(request_id);
    if (named.empty() && flights_.reading_lines() > 0) cancelled_while_read_.insert(request_id);
    for (FlightNo no : named) give_up(no);
    maybe_finish();
  }

 private:
  // The connection's life. The input is read while it is AwaitInitialize,
  // AwaitInitialized or Serving; Draining answers what was read once the
  // input ended or the handshake failed; Ending finishes the line under way
  // and stops (a signal, a failed read, the client gone).
  enum class State { AwaitInitialize, AwaitInitialized, Serving, Draining, Ending };
  // Whether the reading goes on, or waits for a bound to clear.
  enum class Reading { Going, Stalled };
  // What the bounds allow the reading now.
  enum class Gate { Open, Reserve, Closed };

  [[nodiscard]] bool reads() const {
    return state_ == State::AwaitInitialize || state_ == State::AwaitInitialized || state_ == State::Serving;
  }

  // ---- input ----

  [[nodiscard]] Gate gate() const {
    if (transport_.waiting_bytes() > limits_.output_bytes) return Gate::Closed;
    if (flights_.held() <= limits_.held_bytes) return Gate::Open;
    // A line under way counts against the reserve too, so a long call in it
    // stops the reading rather than filling the reserve's place.
    if (flights_.reserve_held() + lines_.buffered() <= limits_.reserve_bytes) return Gate::Reserve;
    return Gate::Closed;
  }

  // Asks for the next chunk of input unless one is asked for already, the
  // reading has ended, or a bound holds it back.
  void want_input() {
    if (!reads() || transport_.read_under_way()) return;
    if (gate() == Gate::Closed) return stall();
    reading_ = Reading::Going;
    if (probe_) probe_->reading_stopped = false;
    transport_.read();
  }

  void on_input(std::string_view bytes, int error) override {
    if (!reads()) return;
    if (error != 0) {
      return end_at_once(
          ServeError{ServeError::Stage::Loop, std::string("cannot read the input: ") + std::strerror(error)});
    }
    if (bytes.empty()) {
      lines_.end();
    } else {
      lines_.append(bytes.data(), bytes.size());
    }
    take_lines();
  }

  // Handles the lines buffered while the output has room (those read past
  // the bound on requests held are handled too: so the control messages
  // among them are answered), then asks for more input or ends the reading
  // at the end of the stream.
  void take_lines() {
    while (reads()) {
      if (transport_.waiting_bytes() > limits_.output_bytes) {
        stall();
        break;
      }
      auto line = lines_.next();
      if (!line) break;
      on_line(*line);
    }
    // The answers due leave first, so none waits for the calls' start.
    transport_.flush();
    start_calls();
    if (!reads() || reading_ == Reading::Stalled) return;
    if (lines_.done()) return end_of_input();
    want_input();
  }

  // The reading waits for a bound to clear; resume() goes on with it.
  void stall() {
    reading_ = Reading::Stalled;
    if (probe_ && !probe_->reading_stopped) {
      ++probe_->reading_stops;
      probe_->reading_stopped = true;
    }
  }

  // After answers drained or requests ended: the lines read go on, then the
  // reading. Posted, so a flush never reads.
  void resume_later() {
    if (reading_ != Reading::Stalled || resume_posted_ || gate() == Gate::Closed) return;
    resume_posted_ = true;
    asio::post(io_, [this] {
      resume_posted_ = false;
      if (reading_ != Reading::Stalled || gate() == Gate::Closed) return;
      reading_ = Reading::Going;
      take_lines();
    });
  }

  // The loop reads every line once to route it: the quick look, or, for a
  // line it does not take, the full reading (on the loop when short or
  // during the handshake, else on a reader thread). A tools/call's arguments
  // are the call's reading, on the thread that runs it (read_call_arguments).
  void on_line(LineBuffer::Line& line) {
    if (probe_) ++probe_->lines;
    if (!line.over_long && blank(line.text)) return;
    line_ = LineHeld{};
    line_.in_reserve = flights_.held() > limits_.held_bytes;
    if (line_.in_reserve && probe_) ++probe_->reserve_lines;
    if (line.over_long) return handle(refused(over_long_text()));
    LineClass c = classifier_.classify(line.text);
    line_.held = line.text.size() + kFlightRecordBytes;
    line_.value_bytes = c.value_bytes;
    if (c.kind != LineClass::Kind::Unsure) return handle(Incoming{std::move(c), std::move(line.text)});
    if (state_ == State::Serving && line.text.size() > kLoopReadBytes) return read_elsewhere(std::move(line.text));
    auto parsed = read_request_line(line.text);
    if (!parsed) return handle(refused(parsed.error()));
    // Its value is built: a call holds that rather than its line.
    line_.held = c.value_bytes + kFlightRecordBytes;
    line_.value_bytes = 0;
    handle(incoming_of(classify_message(std::move(*parsed))));
  }

  static Incoming refused(std::string reason) {
    LineClass c;
    c.kind = LineClass::Kind::Refused;
    c.refusal = std::move(reason);
    c.id = nullptr;
    return Incoming{std::move(c), std::string()};
  }

  // A message read in full: a tools/call keeps its value for the call; of
  // anything else the loop keeps what the quick look would have said.
  static Incoming incoming_of(Message m) {
    LineClass c = class_of(m);
    if (keeps_value(m)) return Incoming{std::move(c), std::move(m.request)};
    return Incoming{std::move(c), std::string()};
  }

  // What the method table answers, during the handshake and after.
  void handle(Incoming message) {
    if (state_ == State::AwaitInitialize || state_ == State::AwaitInitialized) return handshake(message);
    reply(message.parts.id, dispatch(*this, message));
  }

  void handshake(Incoming& message) {
    const Handshake step = handshake_step(message.parts);
    const bool first = state_ == State::AwaitInitialize;
    if (message.parts.kind != LineClass::Kind::Refused && message.parts.kind != LineClass::Kind::Unsure) {
      if (step == Handshake::Anytime || (first && step == Handshake::First) || (!first && step == Handshake::Second)) {
        reply(message.parts.id, dispatch(*this, message));
        if (step == Handshake::First) state_ = State::AwaitInitialized;
        if (step == Handshake::Second) state_ = State::Serving;
        return;
      }
    }
    fail_init(std::string(first ? "expected an initialize request" : "expected the initialized notification") +
              ", got " + describe(message.parts));
  }

  // What the method table answered at once goes before the calls' answers
  // waiting to be written, so a ping never waits behind data.
  void reply(const json& id, Reply r) {
    constexpr auto kLoop = Transport::Lane::Loop;
    std::visit(Overloaded{[](Later) {},
                          [&](const RequestOutcome& outcome) { transport_.send(response_line(id, outcome), kLoop); },
                          [&](std::string_view result) { transport_.send(result_line(id, result), kLoop); },
                          [&](const ResultText& text) { transport_.send(answer_line(id, text), kLoop); }},
               r);
  }

  // A line of more than kLoopReadBytes that the quick look did not take:
  // read on a reader thread, counted meanwhile (its line and its value). What
  // it asks of the loop is done when it comes back, so the lines behind it
  // do not wait for its reading.
  void read_elsewhere(std::string line) {
    const FlightNo no = flights_.add(Flight{nullptr, line_.held + line_.value_bytes, line_.in_reserve, ReadingLine{}});
    if (probe_) ++probe_->read_elsewhere;
    readers_.submit(
        [mailbox = mailbox_, no, line = std::move(line)]() mutable { mailbox->deliver(read_in_full(no, line)); });
  }

  void on_read_elsewhere(FlightNo no, Ended& ended) {
    const Flight* f = flights_.find(no);
    LineHeld held{f->held, 0, f->in_reserve};
    release(no);
    auto* read = std::get_if<ReadLine>(&ended.what);
    // A request its client cancelled while it was being read is not answered.
    const bool cancelled =
        read && read->c.kind == LineClass::Kind::Request && cancelled_while_read_.erase(read->c.id) > 0;
    if (flights_.reading_lines() == 0) cancelled_while_read_.clear();
    if (cancelled) return;
    if (auto* line = std::get_if<std::string>(&ended.what)) return transport_.send(std::move(*line));
    if (!read) return;
    line_ = held;
    handle(read->call ? Incoming{std::move(read->c), std::move(*read->call)}
                      : Incoming{std::move(read->c), std::string()});
  }

  [[nodiscard]] std::string over_long_text() const {
    return "line longer than " + std::to_string(limits_.max_line_bytes) + " bytes";
  }

  // ---- requests ----

  // Queued calls start in arrival order while a thread is free and what the
  // busy requests hold, with this one's value, stays within the bound; one
  // starts whenever none runs. They go to the pool together.
  void start_calls() {
    std::vector<std::function<void()>> jobs;
    while (flights_.running_calls() < threads_) {
      const auto next = flights_.first_queued();
      if (!next) break;
      const FlightNo no = *next;
      const Flight& f = *flights_.find(no);
      const auto& queued = std::get<QueuedCall>(f.state);
      if (flights_.running_calls() > 0 && flights_.busy_held() + f.held + queued.value_bytes > limits_.held_bytes)
        break;
      std::string tool = queued.tool;
      std::stop_source stop;
      RequestContext ctx{f.id, stop.get_token(), peer_};
      CallInput input = flights_.start(no, std::move(stop));
      jobs.push_back([server = server_, mailbox = mailbox_, no, tool = std::move(tool), input = std::move(input),
                      ctx = std::move(ctx)]() mutable {
        std::string answer;
        try {
          // A call given up before its thread took it never runs.
          if (!ctx.stop.stop_requested()) answer = run_tool_call(server, tool, input, ctx);
          input = std::string();  // its value goes before the loop hears of the end
        } catch (const std::exception& e) {
          // The call's failures are answered inside; this is the answer's
          // own making failing (out of memory).
          answer = response_line(ctx.id, std::unexpected(internal_error(ctx.id, e.what())));
        }
        Ended ended{no, std::monostate{}};
        if (!answer.empty()) ended.what = std::move(answer);
        mailbox->deliver(std::move(ended));
      });
    }
    if (!jobs.empty()) pool_.submit_all(std::move(jobs));
  }

  ResultWaiter wake_of(FlightNo no) {
    return [mailbox = mailbox_, no] { mailbox->deliver(Ended{no, std::monostate{}}); };
  }

  // The wait's task has ended: it looks again (given up meanwhile, it takes
  // nothing).
  void on_wake(FlightNo no, ResultWait& wait) {
    auto now = server_->tasks->await_result(wait.pending.task_id, wake_of(no));
    if (auto* pending = std::get_if<PendingResult>(&now)) {
      wait.pending = std::move(*pending);
      return;
    }
    const json id = flights_.find(no)->id;
    release(no);
    transport_.send(answer_line(id, std::get<ResultText>(now)));
  }

  // Stops the request's work and ends its tasks/result wait; nothing is sent
  // for it. A call waiting for a thread is forgotten at once.
  void give_up(FlightNo no) {
    Flight* f = flights_.find(no);
    if (!f) return;
    std::visit(Overloaded{[&](QueuedCall&) { release(no); },
                          [&](RunningCall& r) {
                            r.stop.request_stop();
                            flights_.give_up(no);
                          },
                          [&](ResultWait& w) {
                            if (server_->tasks->withdraw(w.pending)) return release(no);
                            flights_.give_up(no);  // being woken: the wake ends it
                          },
                          [&](auto&) { flights_.give_up(no); }},
               f->state);
  }

  // Forgets the request; what it held goes back to the system as the memory
  // return decides.
  void release(FlightNo no) {
    const std::size_t bytes = flights_.remove(no);
    if (server_->memory) server_->memory->let_go(bytes, flights_.empty());
  }

  // Reads the mailbox's eventfd (a read, as for the input, so no re-arming
  // in epoll), then takes the ends.
  void wait_ends() {
    wake_desc_->async_read_some(asio::buffer(&wake_count_, sizeof wake_count_),
                                [this](const asio::error_code& ec, std::size_t) {
                                  if (ec) return;
                                  mailbox_->take(taken_);
                                  for (auto& ended : taken_) on_ended(ended);
                                  taken_.clear();
                                  // The room of a large batch goes; the usual one's is kept.
                                  if (taken_.capacity() > kKeptEnds) std::vector<Ended>().swap(taken_);
                                  start_calls();       // what ended made room, and lines read elsewhere may be calls
                                  transport_.flush();  // which resumes the reading
                                  wait_ends();
                                });
  }

  void on_ended(Ended& ended) {
    Flight* f = flights_.find(ended.flight);
    if (!f) return;  // given up as serving ended
    std::visit(
        Overloaded{[&](RunningCall&) {
                     release(ended.flight);
                     if (auto* line = std::get_if<std::string>(&ended.what)) transport_.send(std::move(*line));
                   },
                   [&](ReadingLine&) { on_read_elsewhere(ended.flight, ended); },
                   [&](ResultWait& wait) { on_wake(ended.flight, wait); }, [&](auto&) { release(ended.flight); }},
        f->state);
  }

  // ---- output ----

  void on_flushed() override {
    resume_later();
    maybe_finish();
  }

  void on_output_failed() override {
    if (!reads()) client_gone();
    maybe_finish();
  }

  void on_output_closed() override {
    if (state_ != State::Ending) client_gone();
  }

  // ---- the end ----

  void end_of_input() {
    if (probe_) probe_->input_ended = true;
    if (state_ == State::AwaitInitialize) return fail_init("connection closed before the initialize request");
    if (state_ == State::AwaitInitialized) return fail_init("connection closed before the initialized notification");
    state_ = State::Draining;
    if (flights_.awaited()) {
      if (transport_.output_gone()) return client_gone();
      transport_.watch_output();
    }
    maybe_finish();
  }

  // The input has ended and no answer can be written: the requests in
  // flight are abandoned (their stop tokens requested, which ends their
  // worker requests) and serving ends as at the end of input.
  void client_gone() {
    if (state_ == State::Ending) return;
    VLOG_INFO(kTarget, "the client is gone; abandoning the requests in flight",
              log::num("requests", static_cast<std::int64_t>(flights_.size())));
    transport_.drop_all();
    end_at_once(std::nullopt);
  }

  // The handshake failed: what was answered still leaves, then serving ends.
  void fail_init(std::string message) {
    state_ = State::Draining;
    if (!failure_) failure_ = ServeError{ServeError::Stage::Init, std::move(message)};
    maybe_finish();
  }

  // What a signal does, on the loop's thread, whatever delivers it. Another
  // one while the last line is finishing ends serving there.
  void on_signal(int sig) {
    if (state_ == State::Ending) return io_.stop();
    VLOG_DEBUG(kTarget, "serving ends on a signal", log::num("signal", static_cast<std::int64_t>(sig)));
    end_at_once(std::nullopt);
  }

  // Reading fails, or a signal, or the client is gone: nothing more is read
  // or waited for. What the client takes now is written; a line left
  // part-written is finished if the client takes it within a second, so the
  // output ends on a whole line; the answers not begun are dropped.
  void end_at_once(std::optional<ServeError> failure) {
    state_ = State::Ending;
    if (!failure_ && failure) failure_ = std::move(failure);
    abandon_all();
    transport_.flush();
    if (!transport_.keep_line_under_way()) return io_.stop();
    last_line_timer_.expires_after(kLastLineTime);
    last_line_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) io_.stop();
    });
    // The write under way (or its wait for room) goes on; maybe_finish ends
    // serving once the line is out.
  }

  // Every request is given up and forgotten: their ends, if they come, find
  // nothing.
  void abandon_all() {
    for (FlightNo no : flights_.all()) {
      give_up(no);
      flights_.remove(no);
    }
    cancelled_while_read_.clear();
  }

  // Ends serving once the reading has ended and every request read has its
  // answer written (or the client's end is gone).
  void maybe_finish() {
    if (reads() || flights_.awaited() || !transport_.drained()) return;
    io_.stop();
  }

  // What the line being handled counts, for the request it becomes.
  struct LineHeld {
    std::size_t held = 0;         // its line (or value, once built) and its record
    std::size_t value_bytes = 0;  // what building its value will add
    bool in_reserve = false;      // read while the requests held passed their bound
  };

  std::shared_ptr<const McpServer> server_;
  const ServeLimits limits_;
  const std::size_t threads_ = std::max<std::size_t>(limits_.tool_threads, 1);  // the pool's bound
  ServeProbe* const probe_;                                                     // tests' only

  asio::io_context io_{1};
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>(io_);
  Transport transport_;
  std::optional<asio::posix::stream_descriptor> wake_desc_;  // the mailbox's eventfd
  std::uint64_t wake_count_ = 0;                             // what the eventfd read gives
  std::vector<Ended> taken_;                                 // the ends being handled
  signals::Subscription signals_;
  asio::steady_timer last_line_timer_{io_};
  common::BlockingPool pool_;
  common::BlockingPool readers_;  // read lines the quick look did not take

  std::shared_ptr<PeerRecord> peer_ = std::make_shared<PeerRecord>();
  State state_ = State::AwaitInitialize;
  Reading reading_ = Reading::Going;
  bool resume_posted_ = false;
  std::optional<ServeError> failure_;  // the first; serving ends well without one

  LineBuffer lines_{limits_.max_line_bytes};
  LineClassifier classifier_;
  LineHeld line_;

  Flights flights_;
  std::set<json> cancelled_while_read_;  // ids cancelled while lines were read elsewhere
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
