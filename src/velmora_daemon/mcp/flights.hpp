#pragma once
// The requests a connection has read and not yet done with, each in one
// state, and what they hold against the bounds on reading and on starting
// calls. The connection's loop alone uses them, so nothing here locks.
//
// What a request holds is counted from when it is read until nothing keeps
// it, in two budgets: the bound's, and the reserve's for the requests read
// while the bound was passed. A call waiting for a thread holds its line (or
// its value, for a line read in full on the loop) and its record; once it
// runs, also what reading its arguments takes at most (value_bytes). A line
// read elsewhere, and a task-mode call's request while its work holds it,
// count their line and that value from the start, since their values are
// built at once; a tasks/result wait only its record.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velmora_daemon/mcp/mailbox.hpp"
#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tasks.hpp"

namespace velmora::daemon::mcp {

// What the loop's record of one request takes besides its line: the record,
// its place in the tables and the queue, the id kept as parsed.
inline constexpr std::size_t kFlightRecordBytes = 512;

// A tools/call waiting, in arrival order, for a thread and for room for its
// value.
struct QueuedCall {
  CallInput input;
  std::string tool;
  std::size_t value_bytes = 0;
};
// A tools/call on a pool thread.
struct RunningCall {
  std::stop_source stop;
};
// A line the quick look did not take, being read in full on a reader thread.
struct ReadingLine {};
// A tasks/result waiting for its task to end or be cancelled.
struct ResultWait {
  PendingResult pending;
};
// A task-mode call's request while its work holds it; answered already.
struct TaskRequest {};
// A request given up (by the client, or as serving ends) whose end has not
// come back yet: nothing is sent for it. What it was still counts: a call
// given up keeps its thread, and its value, until it returns.
struct GivenUp {
  bool on_thread = false;
  bool busy = false;
};

using FlightState = std::variant<QueuedCall, RunningCall, ReadingLine, ResultWait, TaskRequest, GivenUp>;

struct Flight {
  nlohmann::json id;  // a tool call's or a wait's, as parsed; null for the others
  std::size_t held = 0;
  bool in_reserve = false;  // read while the bound was passed
  FlightState state;
};

class Flights {
 public:
  // Counts the request against the bound, or the reserve; a tool call or a
  // wait is found by its id from then on, a queued call waits in order.
  FlightNo add(Flight flight);
  [[nodiscard]] Flight* find(FlightNo no);
  // Uncounts and forgets it; the bytes it held.
  std::size_t remove(FlightNo no);

  // The first queued call in arrival order, or null.
  [[nodiscard]] std::optional<FlightNo> first_queued();
  // The queued call made running: it counts its value too from now on. Its
  // input moves out to the caller.
  [[nodiscard]] CallInput start(FlightNo no, std::stop_source stop);
  // The request given up, waiting for its end: what it counts stays until
  // then. (A queued call given up is removed instead: it never runs.)
  void give_up(FlightNo no);

  // The tool calls and waits with this id.
  [[nodiscard]] std::vector<FlightNo> with_id(const nlohmann::json& id) const;
  // Every request, for the end of serving.
  [[nodiscard]] std::vector<FlightNo> all() const;

  // What the requests counted against the bound hold, those read into the
  // reserve, and those whose values are being built or held.
  [[nodiscard]] std::size_t held() const { return held_; }
  [[nodiscard]] std::size_t reserve_held() const { return reserve_held_; }
  [[nodiscard]] std::size_t busy_held() const { return busy_held_; }
  [[nodiscard]] std::size_t running_calls() const { return running_calls_; }
  [[nodiscard]] std::size_t reading_lines() const { return reading_lines_; }
  // Requests the end of serving waits for: all but a task's request, whose
  // answer left at once.
  [[nodiscard]] bool awaited() const { return flights_.size() > task_requests_; }
  [[nodiscard]] bool empty() const { return flights_.empty(); }
  [[nodiscard]] std::size_t size() const { return flights_.size(); }

 private:
  void count(const Flight& f, bool in);

  std::unordered_map<FlightNo, Flight> flights_;
  std::unordered_multimap<nlohmann::json, FlightNo> by_id_;
  std::deque<FlightNo> queue_;  // queued calls in arrival order; one gone is skipped
  FlightNo next_ = 1;
  std::size_t held_ = 0;
  std::size_t reserve_held_ = 0;
  std::size_t busy_held_ = 0;
  std::size_t running_calls_ = 0;
  std::size_t task_requests_ = 0;
  std::size_t reading_lines_ = 0;
};

}  // namespace velmora::daemon::mcp
