#pragma once
// The MCP connection over a pair of line streams (stdin and stdout in the
// daemon): the initialize handshake, then the requests, with every response
// written whole, one line each, in completion order.
//
// One thread at a time reads. It answers every request itself except two
// kinds: a tools/call that runs its tool, which it queues, and a
// tasks/result, which waits for its task without a thread. It reads all the
// lines already there before it runs any queued call, then runs them
// itself while nothing more is there to read, and writes what it holds
// before it may wait for input. A watcher passes the reading to a pool
// thread when the reader has been held up for a tick by one call (or one
// write), and gives calls that wait behind held-up ones threads of their
// own; at most `tool_threads` calls run at once, the others wait in order.
// So ping, initialize, tools/list, the other task methods and
// notifications/cancelled are answered at once however much tool work is
// pending, and no answer waits for input. Answers made together leave
// together. Responses queue up to a byte bound; beyond it the thread with
// an answer waits for room (the reader included, which then stops
// reading), so nothing answered is dropped.
//
// Handshake: the first message must be an `initialize` request (a `ping`
// before it is answered); after its answer the client's
// "notifications/initialized" must come (pings still answered). Anything
// else, an unreadable line included, or the end of input, fails the
// handshake. Afterwards a line that is not JSON (nested past 128 levels,
// not UTF-8, anything but white space after the value, or longer than the
// source's cap) gets -32700 with id null, a message that is not a valid
// request gets -32600, and serving goes on until the input ends. Nothing but
// protocol messages is written to `out`.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "velmora_daemon/mcp/line_io.hpp"
#include "velmora_daemon/mcp/server.hpp"
#include "velmora_daemon/mcp/work_pool.hpp"

namespace velmora::daemon::mcp {

struct ServeError {
  enum class Stage { Init, Loop };
  Stage stage = Stage::Init;
  std::string message;

  // "velmora-mcp serve init failed: ..." / "velmora-mcp serve loop failed: ...".
  [[nodiscard]] std::string to_string() const;
};

struct ServeLimits {
  std::size_t tool_threads = WorkPool::kDefaultMaxThreads;  // tool calls running at once
  std::chrono::milliseconds idle_time = WorkPool::kDefaultIdleTime;  // before an idle thread ends
  std::size_t output_bytes = std::size_t{8} << 20;  // response bytes waiting to be written
};

// Returns when the input ends (success) or the handshake or reading fails.
// Requests still running then are abandoned: their stop tokens are requested
// and their answers dropped. The handshake is read on the calling thread,
// the rest on pool threads while the calling thread waits; each connection
// has one watcher thread besides, asleep while nothing is going on.
[[nodiscard]] std::expected<void, ServeError> serve(std::shared_ptr<const McpServer> server, LineSource& in,
                                                    LineSink& out, const ServeLimits& limits = {});

}  // namespace velmora::daemon::mcp
