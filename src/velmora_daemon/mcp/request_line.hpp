#pragma once
// What a request line is, read two ways. The full reading builds the
// nlohmann value a method works on. The quick look (LineClassifier) tells
// the event loop only what it needs to route the line, without building that
// value, so a tool call's tree is built on the thread that runs it. Both
// refuse the same lines: whatever the quick look takes, the full reading
// takes with the same meaning.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp {

// One JSON-RPC request as the transport read it. `duplicates` are repeated
// member names inside `params`, relative to it.
struct JsonRpcRequest {
  nlohmann::json id;  // a string or an integer
  std::string method;
  nlohmann::json params;  // an object, or null when absent
  std::vector<DuplicateMember> duplicates;
};

// A parsed line as JSON-RPC. A repeated member keeps its last value.
struct Message {
  enum class Kind { Request, Notification, Response, Invalid } kind = Kind::Invalid;
  JsonRpcRequest request;  // Request and Notification
  nlohmann::json error_id;  // Invalid: the id to answer with (null when it has none usable)
};

[[nodiscard]] Message classify_message(ParsedJson parsed);

// How request lines are read: repeated member names noted, and a value that
// would take more than 16 bytes of memory for each byte of its line (plus
// 1 MiB) refused before it is built. Nothing else reads request lines with
// other options.
inline constexpr std::size_t kLineMemoryPerByte = 16;
inline constexpr std::size_t kLineMemoryFloor = std::size_t{1} << 20;
inline constexpr common::JsonReadOptions kRequestLineReading{.duplicates = common::JsonDuplicates::Record,
                                                             .memory_per_byte = kLineMemoryPerByte,
                                                             .memory_floor = kLineMemoryFloor};

// The full reading of a request line; the error is the reader's.
[[nodiscard]] std::expected<ParsedJson, std::string> read_request_line(std::string_view line);

// params.requestId (the request a notifications/cancelled names) when it is
// a string or an integer, the only ids a request can have.
[[nodiscard]] std::optional<nlohmann::json> named_request_id(const nlohmann::json& params);

// The loop's look at a line.
struct LineClass {
  // Unsure: the quick reader did not take the line: not JSON, or JSON it
  // does not read (an integer past 64 bits, a byte-order mark); the full
  // reading decides. Refused: the full reading refuses it, for `refusal`.
  enum class Kind { Unsure, Refused, Request, Notification, Response, Invalid } kind = Kind::Unsure;
  std::string refusal;          // Refused: the full reading's error
  // What reading the line in full and holding its value takes at most, in
  // bytes (0 when Refused, or Unsure for a fault the full reading finds).
  std::size_t value_bytes = 0;
  std::string method;           // Request and Notification
  nlohmann::json id;            // Request: its id; Invalid: the id to answer with, or null
  bool has_task = false;        // params.task is there and not null
  std::optional<nlohmann::json> cancel_id;  // as named_request_id
  std::optional<std::string> tool_name;     // params.name when it is a string
  std::optional<std::string> task_id;       // params.taskId when it is a string
};

// What the quick look says of a message the full reading made. Everything
// the loop answers from a line it answers from these.
[[nodiscard]] LineClass class_of(const Message& m);
// The same of a request value.
[[nodiscard]] LineClass class_of(const JsonRpcRequest& request);

// Classifies lines: the full reading's own checks of the bytes first (UTF-8,
// NUL, nesting, the memory budget), then simdjson for the grammar, then the
// repeated member names the full reading would note, within the same budget.
// Refused says what read_request_line says of the line; any other kind but
// Unsure agrees with classify_message over read_request_line. One per
// thread: it keeps its buffers between lines.
class LineClassifier {
 public:
  LineClassifier();
  ~LineClassifier();
  LineClassifier(const LineClassifier&) = delete;
  LineClassifier& operator=(const LineClassifier&) = delete;

  [[nodiscard]] LineClass classify(std::string_view line);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace velmora::daemon::mcp
