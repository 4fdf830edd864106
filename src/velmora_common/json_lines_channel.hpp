#pragma once
// The JSON-lines channel to a worker child process, shared by the ML and PDF
// worker clients: one request line out, one reply line back.
//
// The worker starts on the first exchange and serves every later one. Any
// failed exchange kills it and empties the slot, so the next exchange starts
// a fresh worker; nothing retries on its own. A caller that abandons its
// exchange (its stop token fires) kills the worker too, so a late reply can
// never answer the next request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_common/json_read.hpp"
#include "velmora_common/child_process.hpp"

namespace velmora::common {

struct ChannelError {
  enum class Kind : std::uint8_t {
    Spawn,      // the worker could not be started (`io`)
    Io,         // writing or reading failed (`io`)
    Closed,     // the worker's stdout ended before any byte of the reply
    Timeout,    // the deadline passed during the write or the read
    Cancelled,  // the caller's stop token fired
    Rejected,   // the reply check refused the line
  };
  Kind kind = Kind::Io;
  IoError io;
  // The worker had been started by an earlier exchange.
  bool worker_was_running = false;
};

// One reply line handed out in pieces as it arrives, so a reader can decode
// it without ever holding all of it.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next bytes of the line; the last piece ends in the newline (unless
  // the stream ended first). Empty once the line is over or reading failed.
  // A piece stays valid until the next call.
  [[nodiscard]] virtual std::span<const char> next() = 0;
};

class JsonLinesChannel {
 public:
  // Runs `line` under the channel's lock; false refuses the reply, which
  // kills the worker like any other failed exchange.
  using ReplyCheck = std::function<bool(std::string& line)>;
  // Reads the reply line from the source; false refuses it like ReplyCheck.
  using LineReader = std::function<bool(LineSource& line)>;

  // Starts nothing.
  explicit JsonLinesChannel(Command command);
  // Kills a running worker.
  ~JsonLinesChannel();
  JsonLinesChannel(const JsonLinesChannel&) = delete;
  JsonLinesChannel& operator=(const JsonLinesChannel&) = delete;

  [[nodiscard]] const Command& command() const { return command_; }

  // The next request id: 1 first, then 2, ... Unique across threads; taken
  // before the lock, so ids may reach the worker out of order.
  [[nodiscard]] std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // One exchange, serialised with every other on this channel: starts the
  // worker when none runs, then within `timeout` (waiting for the lock and
  // the start do not count) writes `request_line` and a newline and reads
  // one line, up to and including its newline or up to the end of the
  // stream, and hands it, newline included, to `check`. A stop request
  // before the exchange leaves the worker alone; one during it kills the
  // worker. Thread-safe.
  [[nodiscard]] std::expected<void, ChannelError> exchange(std::string_view request_line,
                                                           std::chrono::nanoseconds timeout, std::stop_token stop,
                                                           const ReplyCheck& check);

  // The same exchange, with the reply handed to `read` piece by piece as it
  // arrives rather than whole. `read` is called once at least one byte of the
  // reply is there; what it leaves unread of the line is read and dropped.
  // A read that fails or passes the deadline under `read` fails the exchange
  // whatever `read` returns.
  [[nodiscard]] std::expected<void, ChannelError> exchange_streamed(std::string_view request_line,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::stop_token stop, const LineReader& read);

 private:
  class PieceSource;

  using Reply = std::expected<void, ChannelError>;
  // One exchange's hold on the worker: its deadline, the stop waker (null
  // when the exchange cannot be stopped) and whether the worker ran before.
  struct Turn {
    Deadline deadline;
    const Waker* waker = nullptr;
    bool was_running = false;
  };

  void drop_worker();
  // What both exchanges share, under the lock: the start, the stop hook and
  // the written request, then `read_reply`. Any failure kills the worker.
  Reply run_exchange(std::string_view request_line, std::chrono::nanoseconds timeout, const std::stop_token& stop,
                     const std::function<Reply(const Turn&)>& read_reply);
  // The reply as one line handed to `check` (exchange).
  Reply read_line(const Turn& turn, const std::stop_token& stop, const ReplyCheck& check);
  // The reply in pieces handed to `read` (exchange_streamed).
  Reply read_pieces(const Turn& turn, const std::stop_token& stop, const LineReader& read);
  // The start of an exchange, under the lock: the stop waker, the worker
  // (started when none runs) and the deadline.
  std::expected<void, ChannelError> start_exchange(std::chrono::nanoseconds timeout,
                                                   const std::stop_token& stop, Deadline& deadline,
                                                   const Waker*& waker, bool& was_running);

  Command command_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mu_;
  // Guarded by mu_: the stop waker (made on first need), the running worker
  // and the bytes it sent past the last line read, from pending_head_ on.
  std::optional<Waker> waker_;
  std::optional<PipedChild> worker_;
  std::string pending_;
  std::size_t pending_head_ = 0;
};

// --- JSON helpers for the clients' replies ---

// The value of `text` read by the bounded reader (json_read.hpp), or its
// message, which ends in the line and column of the fault: "syntax error
// while parsing value - invalid literal; last read: 'x' at line 1 column 1".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// parse_json, noting every member name repeated in an object
// (JsonDuplicates::Record): the value keeps the last one.
[[nodiscard]] std::expected<BasicJsonRead<nlohmann::json>, std::string> parse_json_noting_repeats(
    std::string_view text);

// The member names repeated in the objects of one JSON value, by the JSON
// Pointer of the object ("" for the value itself).
class MemberRepeats {
 public:
  MemberRepeats() = default;  // none
  // From what parse_json_noting_repeats found, re-rooted (duplicates_below)
  // at the value's own pointer.
  explicit MemberRepeats(const std::vector<JsonDuplicate>& repeats);
  // The first of `names` repeated in the object at `pointer`, in the order
  // the repeats were met; absent when none of them is.
  [[nodiscard]] std::optional<std::string_view> first_of(std::string_view pointer,
                                                         std::initializer_list<std::string_view> names) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> by_parent_;
};

// A reply's `result` and the member names repeated inside it.
struct JsonResult {
  nlohmann::json value;
  MemberRepeats repeats;
};

// The members of a record read from an object (other members ignored) or
// from an array of exactly `names.size()` values in order. The error names
// the repeated member ("duplicate field `dim`", a repeat of one of `names`
// in the object at `pointer` of `repeats`; repeats of other names are
// ignored with them), the missing one, the wrong length or the wrong type.
[[nodiscard]] std::expected<std::vector<const nlohmann::json*>, std::string> json_record_members(
    const nlohmann::json& value, std::initializer_list<std::string_view> names, const MemberRepeats& repeats = {},
    std::string_view pointer = "");

// A non-negative integer that fits 32 bits; absent for anything else (1.0
// included).
[[nodiscard]] std::optional<std::uint32_t> json_u32(const nlohmann::json& v);

// The JSON type name used in decoding errors: "null", "boolean", "integer",
// "number", "string", "array", "object".
[[nodiscard]] std::string_view json_type_name(const nlohmann::json& v);

// A duration in its short form: "60s", "1.5s", "250ms", "12µs", "7ns"; the
// unit is the largest one the duration reaches, trailing zeros dropped.
[[nodiscard]] std::string format_duration_short(std::chrono::nanoseconds d);

}  // namespace velmora::common
