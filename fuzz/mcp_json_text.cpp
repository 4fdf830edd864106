// One JSON text as a protocol line carries it: parsing never crashes, what
// parses writes out and reads back as the same value, and the event loop's
// quick look at the line agrees with the full reading whenever it takes the
// line at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_daemon/mcp/json_text.hpp"
#include "velmora_daemon/mcp/request_line.hpp"

namespace mcp = velmora::daemon::mcp;
using velmora::fuzz::check;
using nlohmann::json;

namespace {

void check_line_class(std::string_view text, const mcp::LineClass& quick) {
  if (quick.kind == mcp::LineClass::Kind::Unsure) return;
  auto parsed = mcp::parse_json_text(text);
  check(parsed.has_value(), "the quick look took a line the full reader refuses");
  const mcp::Message m = mcp::classify_message(std::move(*parsed));
  using K = mcp::Message::Kind;
  using Q = mcp::LineClass::Kind;
  const Q want = m.kind == K::Request        ? Q::Request
                 : m.kind == K::Notification ? Q::Notification
                 : m.kind == K::Response     ? Q::Response
                                             : Q::Invalid;
  check(quick.kind == want, "the quick look classified the line otherwise");
  const json id = m.kind == K::Request ? m.request.id : m.kind == K::Invalid ? m.error_id : json(nullptr);
  check(quick.id.dump() == id.dump(), "the quick look read another id");
  if (m.kind != K::Request && m.kind != K::Notification) return;
  check(quick.method == m.request.method, "the quick look read another method");
  check(quick.has_task == !mcp::runs_a_tool({.method = "tools/call", .params = m.request.params}),
        "the quick look saw the task otherwise");
  const auto cancel_id = mcp::named_request_id(m.request.params);
  check(quick.cancel_id.has_value() == cancel_id.has_value(), "the quick look saw the requestId otherwise");
  if (cancel_id) check(quick.cancel_id->dump() == cancel_id->dump(), "the quick look read another requestId");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static mcp::LineClassifier classifier;
  check_line_class(text, classifier.classify(text));
  auto parsed = mcp::parse_json_text(text);
  if (!parsed) return 0;
  for (const auto& d : parsed->duplicates) {
    (void)mcp::pointer_token(d.key);
    (void)mcp::duplicates_below(parsed->duplicates, d.parent);
  }
  auto written = mcp::write_json_text(parsed->value);
  if (!written) return 0;  // a string that is not UTF-8
  auto again = mcp::parse_json_text(*written);
  check(again.has_value(), "written JSON does not parse");
  check(again->duplicates.empty(), "written JSON repeats a member");
  check(again->value == parsed->value, "JSON changed across write and read");
  auto rewritten = mcp::write_json_text(again->value);
  check(rewritten && *rewritten == *written, "writing is not stable");
  return 0;
}
