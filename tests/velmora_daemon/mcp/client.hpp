#pragma once
// A client of serve() over the in-process channels, as the daemon serves one:
// serving runs on a thread of its own and the handshake is done once made
// (unless asked not to). call() sends one request and waits for its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "serving.hpp"
#include "test_support.hpp"
#include "velmora_daemon/mcp/connection.hpp"
#include "velmora_daemon/mcp/server.hpp"

namespace velmora::daemon::mcp::testing {

class Client {
 public:
  enum class Start { Initialized, Bare };

  explicit Client(std::shared_ptr<const McpServer> server, ServeLimits limits = {}, Start start = Start::Initialized)
      : limits_(limits) {
    done_ = std::async(std::launch::async, [this, server = std::move(server)] {
      return serve(server, in_.fd(), out_.fd(), limits_, &probe_);
    });
    if (start == Start::Initialized) {
      auto answer = call("initialize", initialize_params());
      EXPECT_TRUE(answer.has_value());
      notify("notifications/initialized");
    }
  }
  ~Client() { (void)finish(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer to one request, its result or its error; an id of the
  // client's own when none is given.
  RequestOutcome call(const std::string& method, nlohmann::json params = nlohmann::json(),
                      nlohmann::json id = nlohmann::json()) {
    if (id.is_null()) id = "c" + std::to_string(next_++);
    send(request(id, method, std::move(params)));
    return answer(id);
  }
  void notify(const std::string& method, nlohmann::json params = nlohmann::json()) {
    send(notification(method, std::move(params)));
  }
  void send(const nlohmann::json& message) { in_.push(message); }

  // The answer with this id once it is written (a generous bound guards a
  // hung server: then an error -1 "no answer").
  RequestOutcome answer(const nlohmann::json& id) {
    auto line = out_.with_id(id);
    if (!line) return std::unexpected(McpError{-1, "no answer", std::nullopt});
    return outcome_of(*line);
  }
  // Whether an answer with this id has been written by now.
  bool answered(const nlohmann::json& id) { return out_.has_id(id); }

  // The result of a tools/call as its text content, or its error.
  std::expected<std::string, McpError> tool(const std::string& name, nlohmann::json arguments = nlohmann::json(),
                                            bool task = false) {
    nlohmann::json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    if (task) params["task"] = nlohmann::json::object();
    auto r = call("tools/call", std::move(params));
    if (!r) return std::unexpected(r.error());
    EXPECT_EQ((*r)["isError"], false);
    return (*r)["content"][0]["text"].get<std::string>();
  }

  // The end of input, and what serve returned (bounded: see serving.hpp).
  std::expected<void, ServeError> finish() {
    out_.release();
    in_.close();
    return end_of(done_);
  }

  static RequestOutcome outcome_of(const nlohmann::json& line) {
    if (!line.contains("error")) return line["result"];
    const auto& e = line["error"];
    McpError error{e["code"].get<std::int32_t>(), e["message"].get<std::string>(), std::nullopt};
    if (e.contains("data")) error.data = e["data"];
    return std::unexpected(std::move(error));
  }

  ChannelSource& in() { return in_; }
  ChannelSink& out() { return out_; }
  ServeProbe& probe() { return probe_; }

 private:
  const ServeLimits limits_;
  ChannelSource in_;
  ChannelSink out_;
  ServeProbe probe_;
  std::atomic<int> next_{1};
  std::future<std::expected<void, ServeError>> done_;
};

}  // namespace velmora::daemon::mcp::testing
