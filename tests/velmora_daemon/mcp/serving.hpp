#pragma once
// serve() on a thread of its own, as the tests drive it. A std::async
// future's destructor joins its thread, and serving ends only with its input
// (or a signal): a test that leaves at a failed assertion before it closed
// the input would wait there for good. So every wait for serving's end is
// bounded, and ServingThread ends its input, reads its output and lets the
// test's held calls go however the test leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "test_support.hpp"
#include "velmora_daemon/mcp/connection.hpp"
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp::testing {

using ServeResult = std::expected<void, ServeError>;

// How long a test waits for serve() to return once it should have (its
// input ended, a signal taken).
inline constexpr std::chrono::seconds kServeEnds{30};

// What serve() returned, once it has within kServeEnds; serving still
// running then as a failure of its own.
inline ServeResult ended(std::future<ServeResult>& done) {
  if (!done.valid()) return {};
  if (done.wait_for(kServeEnds) != std::future_status::ready) {
    return std::unexpected(ServeError{ServeError::Stage::Loop, "serving did not end within " +
                                                                   std::to_string(kServeEnds.count()) + " s"});
  }
  return done.get();
}

// For a test's way out, once its input has ended and nothing holds its
// calls: what serve() returned. Serving still running after kServeEnds fails
// the test and ends the process, which would otherwise wait for it for good.
inline ServeResult end_of(std::future<ServeResult>& done) {
  if (!done.valid()) return {};
  if (done.wait_for(kServeEnds) != std::future_status::ready) {
    ADD_FAILURE() << "serving did not end within " << kServeEnds.count() << " s of its input's end";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return done.get();
}

class ServingThread {
 public:
  // `on_end` runs on the way out before serving is waited for: the test's
  // gates opened, so calls it holds can end.
  explicit ServingThread(std::shared_ptr<const McpServer> server, ServeLimits limits = {},
                         std::function<void()> on_end = {})
      : limits_(limits), on_end_(std::move(on_end)) {
    done_ = std::async(std::launch::async, [this, server = std::move(server)] {
      return serve(server, in.fd(), out.fd(), limits_, &probe);
    });
  }
  ~ServingThread() {
    if (on_end_) on_end_();
    out.release();
    in.close();
    (void)end_of(done_);
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // What serve() returned, without ending the input (serving ended by a
  // signal, or by a handshake that failed), as ended() gives it.
  ServeResult result() { return ended(done_); }
  // The end of input, then what serve() returned.
  ServeResult finish() {
    in.close();
    return ended(done_);
  }

  ChannelSource in;
  ChannelSink out;
  ServeProbe probe;

 private:
  const ServeLimits limits_;
  std::function<void()> on_end_;
  std::future<ServeResult> done_;
};

}  // namespace velmora::daemon::mcp::testing
