// One JSON text as a protocol line carries it: parsing never crashes, what
// parses writes out and reads back as the same value, and the event loop's
// quick look at the line agrees with the full reading whenever it takes the
// line at all, refusals and their reasons included.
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
  auto parsed = mcp::read_request_line(text);
  if (quick.kind == mcp::LineClass::Kind::Refused) {
    check(!parsed.has_value(), "the quick look refused a line the full reader takes");
    check(parsed.error() == quick.refusal, "the quick look refused the line for another reason");
    return;
  }
  check(parsed.has_value(), "the quick look took a line the full reader refuses");
  const mcp::LineClass full = mcp::class_of(mcp::classify_message(std::move(*parsed)));
  check(quick.kind == full.kind, "the quick look classified the line otherwise");
  check(quick.id.dump() == full.id.dump(), "the quick look read another id");
  check(quick.method == full.method, "the quick look read another method");
  check(quick.has_task == full.has_task, "the quick look saw the task otherwise");
  check(quick.cancel_id.has_value() == full.cancel_id.has_value(), "the quick look saw the requestId otherwise");
  if (full.cancel_id) check(quick.cancel_id->dump() == full.cancel_id->dump(), "the quick look read another requestId");
  check(quick.tool_name == full.tool_name, "the quick look read another tool name");
  check(quick.task_id == full.task_id, "the quick look read another task id");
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
