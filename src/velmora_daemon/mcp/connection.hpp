#pragma once
// The MCP connection over a pair of file descriptors (stdin and stdout in
// the daemon): the initialize handshake, then the requests, with every
// response written whole, one line each, in completion order.
//
// One I/O thread (the caller's) runs an event loop. The transport
// (transport.hpp) owns both descriptors: it reads chunks when the loop asks
// and writes the answers as the output takes them. The loop cuts lines,
// reads each once (request_line.hpp) and hands it to the method table
// (methods.hpp), which answers it at once or starts what answers it later: a
// tools/call runs on a pool of at most `tool_threads` threads, in arrival
// order, a task-mode call becomes its task, a tasks/result waits for its task
// without a thread. What those started come back to the loop through the
// mailbox (mailbox.hpp). The loop never runs a call and never blocks, and no
// thread that runs a call touches the client.
//
// Bounds: when more than `output_bytes` of answers wait to be written the
// loop stops reading until they drain below it; nothing answered is dropped.
// When the requests not yet answered hold more than `held_bytes`
// (flights.hpp says what each holds), the loop reads on only into a reserve
// of `reserve_bytes`: it answers the pings, cancels and task methods it finds
// there at once and holds any call in it against the reserve, and once the
// reserve is spent it stops reading until requests end. A call starts when a
// thread is free and the requests whose values are built or held, with its
// own, hold at most `held_bytes` (one starts whenever none runs). An input
// that cannot be polled (a regular file, /dev/null) is read by a thread of
// its own feeding the same loop.
//
// Handshake: the first message must be an `initialize` request (a `ping`
// before it is answered); after its answer the client's
// "notifications/initialized" must come (pings still answered). Anything
// else, an unreadable line included, or the end of input, fails the
// handshake. Afterwards a line that does not read (nested past 128 levels,
// not UTF-8, anything but white space after the value, a value past its
// memory budget, too many repeated member names, or longer than
// `max_line_bytes`) gets -32700 with id null whatever it seems to ask, a
// message that is not a valid request gets -32600, and serving goes on until
// the input ends. Blank lines are skipped. Nothing but protocol messages is
// written to `out`.
//
// The end of input stops the reading; the requests already read still run
// and are answered, and serve returns once every answer is written. Once the
// client's end of `out` is gone too, the requests in flight are abandoned
// and serve returns; so it does when serving ends, for the tasks still
// running. With `end_on_signals`, SIGTERM, SIGINT and SIGHUP end serving at
// once instead (the host installs their watcher, signals/): requests in
// flight are abandoned (their stop tokens requested, their answers dropped),
// a line part-written is finished if the client takes it within a second,
// the answers not begun are dropped, and serve returns success.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "velmora_common/blocking_pool.hpp"
#include "velmora_daemon/mcp/line_io.hpp"
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp {

struct ServeError {
  enum class Stage { Init, Loop };
  Stage stage = Stage::Init;
  std::string message;

  // "velmora-mcp serve init failed: ..." / "velmora-mcp serve loop failed: ...".
  [[nodiscard]] std::string to_string() const;
};

struct ServeLimits {
  std::size_t tool_threads = common::BlockingPool::kDefaultMaxThreads;           // tool calls running at once
  std::chrono::milliseconds idle_time = common::BlockingPool::kDefaultIdleTime;  // before an idle thread ends
  std::size_t output_bytes = std::size_t{8} << 20;  // response bytes waiting before reading stops
  // What the requests not yet answered may hold before the reading goes on
  // only into the reserve, and what the calls running (with lines read
  // elsewhere and task-mode calls' requests) may hold with the next call
  // before it starts.
  std::size_t held_bytes = std::size_t{64} << 20;
  // What may be read past that bound, for the control messages behind the
  // requests held: calls in it are held against it.
  std::size_t reserve_bytes = std::size_t{1} << 20;
  std::size_t max_line_bytes = kMaxLineBytes;  // longer request lines are skipped and answered -32700
  bool end_on_signals = false;                 // SIGTERM, SIGINT and SIGHUP end serving (the daemon sets it)
};

// What the loop tells a test about itself as it goes, so the test can wait
// for a state rather than for time. Written by the loop's thread.
struct ServeProbe {
  std::atomic<std::uint64_t> lines{0};  // lines handled, blank ones included
  // Reading stopped for a bound (answers waiting to be written, or the
  // requests held with the reserve spent): from then on no read of the input
  // is under way or asked for until the bound clears.
  std::atomic<bool> reading_stopped{false};
  std::atomic<std::uint64_t> reading_stops{0};  // how often that happened
  // Lines the quick look did not take that were too long to read in full
  // on the loop, and went to a reader thread.
  std::atomic<std::uint64_t> read_elsewhere{0};
  // Lines handled while the requests held passed their bound.
  std::atomic<std::uint64_t> reserve_lines{0};
  std::atomic<bool> input_ended{false};  // the end of the input was read
};

// Returns when serving ends (success) or the handshake or reading fails.
// The descriptors stay open; their file status flags are as they were.
[[nodiscard]] std::expected<void, ServeError> serve(std::shared_ptr<const McpServer> server, int in_fd, int out_fd,
                                                    const ServeLimits& limits = {}, ServeProbe* probe = nullptr);

}  // namespace velmora::daemon::mcp
