/*
 * Holds requests in a table by number and keeps running totals of what they take, so the bounds
 * can be checked without walking the table. Each change of state made here is bracketed by count:
 * out under the old state, then in under the new one. The id index and the arrival queue hold only
 * numbers, and numbers of requests already gone are dropped when first_queued reaches them.
 */
#include "velmora_daemon/mcp/flights.hpp"

#include <utility>

#include "velmora_daemon/mcp/internal/overloaded.hpp"

namespace velmora::daemon::mcp {

namespace {

using internal::Overloaded;

// Whether the request's value is being built or held (what the start of a
// call is weighed against), and whether it keeps a pool thread.
bool busy(const FlightState& s) {
  return std::visit(Overloaded{[](const RunningCall&) { return true; }, [](const ReadingLine&) { return true; },
                               [](const TaskRequest&) { return true; }, [](const GivenUp& g) { return g.busy; },
                               [](const auto&) { return false; }},
                    s);
}
bool on_thread(const FlightState& s) {
  if (const auto* g = std::get_if<GivenUp>(&s)) return g->on_thread;
  return std::holds_alternative<RunningCall>(s);
}
bool by_id(const FlightState& s) {
  return std::holds_alternative<QueuedCall>(s) || std::holds_alternative<RunningCall>(s) ||
         std::holds_alternative<ResultWait>(s);
}

}  // namespace

// The totals are unsigned, so taking a flight out must see the same state, held and in_reserve as
// putting it in did, or a total wraps.
void Flights::count(const Flight& f, bool in) {
  auto add = [in](std::size_t& total, std::size_t n) { total = in ? total + n : total - n; };
  add(f.in_reserve ? reserve_held_ : held_, f.held);
  if (busy(f.state)) add(busy_held_, f.held);
  if (on_thread(f.state)) add(running_calls_, 1);
  if (std::holds_alternative<TaskRequest>(f.state)) add(task_requests_, 1);
  if (std::holds_alternative<ReadingLine>(f.state)) add(reading_lines_, 1);
}

FlightNo Flights::add(Flight flight) {
  const FlightNo no = next_++;
  count(flight, true);
  if (by_id(flight.state)) by_id_.emplace(flight.id, no);
  if (std::holds_alternative<QueuedCall>(flight.state)) queue_.push_back(no);
  // Moved last, since the counting and both indexes above read the flight.
  flights_.emplace(no, std::move(flight));
  return no;
}

Flight* Flights::find(FlightNo no) {
  auto it = flights_.find(no);
  return it == flights_.end() ? nullptr : &it->second;
}

std::size_t Flights::remove(FlightNo no) {
  auto it = flights_.find(no);
  if (it == flights_.end()) return 0;
  Flight& f = it->second;
  count(f, false);
  // Requests may share an id, so only the entry with this number goes; a flight never indexed
  // matches none.
  auto [lo, hi] = by_id_.equal_range(f.id);
  for (auto i = lo; i != hi; ++i) {
    if (i->second == no) {
      by_id_.erase(i);
      break;
    }
  }
  const std::size_t held = f.held;
  flights_.erase(it);
  if (flights_.empty()) {
    // The tables give back the room a burst grew.
    flights_ = {};
    by_id_ = {};
    queue_ = {};
  }
  return held;
}

std::optional<FlightNo> Flights::first_queued() {
  while (!queue_.empty()) {
    const Flight* f = find(queue_.front());
    if (f && std::holds_alternative<QueuedCall>(f->state)) return queue_.front();
    queue_.pop_front();
  }
  return std::nullopt;
}

CallInput Flights::start(FlightNo no, std::stop_source stop) {
  Flight& f = flights_.at(no);
  // With 812 bytes held and value_bytes 3000, the call leaves the totals at 812 and returns at
  // 3812, now in busy_held_ too.
  count(f, false);
  auto& queued = std::get<QueuedCall>(f.state);
  CallInput input = std::move(queued.input);
  f.held += queued.value_bytes;
  // Destroys the QueuedCall, so its input and size are taken before this.
  f.state = RunningCall{std::move(stop)};
  count(f, true);
  if (!queue_.empty() && queue_.front() == no) queue_.pop_front();
  return input;
}

void Flights::give_up(FlightNo no) {
  Flight* f = find(no);
  if (!f || std::holds_alternative<GivenUp>(f->state)) return;
  count(*f, false);
  // Both flags are read from the old state before the assignment replaces it. A ReadingLine thus
  // stays in busy_held_ but leaves reading_lines_.
  f->state = GivenUp{on_thread(f->state), busy(f->state)};
  count(*f, true);
}

std::vector<FlightNo> Flights::with_id(const nlohmann::json& id) const {
  std::vector<FlightNo> out;
  auto [lo, hi] = by_id_.equal_range(id);
  for (auto i = lo; i != hi; ++i) out.push_back(i->second);
  return out;
}

std::vector<FlightNo> Flights::all() const {
  std::vector<FlightNo> out;
  out.reserve(flights_.size());
  for (const auto& [no, _] : flights_) out.push_back(no);
  return out;
}

}  // namespace velmora::daemon::mcp
