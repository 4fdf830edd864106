#include "velmora_daemon/mcp/request_line.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_common/json_read.hpp"

namespace velmora::daemon::mcp {

using nlohmann::json;

namespace {

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::expected<ParsedJson, std::string> read_request_line(std::string_view line) {
  return common::read_json_as<json>(line, kRequestLineReading);
}

Message classify_message(ParsedJson parsed) {
  Message m;
  json& v = parsed.value;
  m.error_id = nullptr;
  if (!v.is_object()) return m;  // batches included: MCP no longer has them
  auto id_it = v.find("id");
  const bool has_id = id_it != v.end();
  if (has_id && valid_id(*id_it)) m.error_id = *id_it;
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return m;
  auto method = v.find("method");
  if (method == v.end()) {
    if (has_id && valid_id(*id_it) && (v.contains("result") || v.contains("error"))) m.kind = Message::Kind::Response;
    return m;
  }
  if (!method->is_string()) return m;
  auto params = v.find("params");
  if (params != v.end() && !params->is_null() && !params->is_object()) return m;
  m.request.method = method->get<std::string>();
  m.request.params = params == v.end() ? json(nullptr) : std::move(*params);
  m.request.duplicates = duplicates_below(parsed.duplicates, "/params");
  if (!has_id) {
    m.kind = Message::Kind::Notification;
    return m;
  }
  if (!valid_id(*id_it)) return m;
  m.request.id = *id_it;
  m.kind = Message::Kind::Request;
  return m;
}

std::optional<json> named_request_id(const json& params) {
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("requestId");
  if (id == params.end() || !valid_id(*id)) return std::nullopt;
  return *id;
}

namespace {

std::optional<std::string> string_member(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parts of the params the methods take, each read once here.
void read_parts(LineClass& c, const JsonRpcRequest& request) {
  const json& params = request.params;
  c.method = request.method;
  if (params.is_object()) {
    auto task = params.find("task");
    c.has_task = task != params.end() && !task->is_null();
  }
  c.cancel_id = named_request_id(params);
  c.tool_name = string_member(params, "name");
  c.task_id = string_member(params, "taskId");
}

}  // namespace

LineClass class_of(const Message& m) {
  LineClass c;
  c.id = nullptr;
  switch (m.kind) {
    case Message::Kind::Request: c.kind = LineClass::Kind::Request; break;
    case Message::Kind::Notification: c.kind = LineClass::Kind::Notification; break;
    case Message::Kind::Response: c.kind = LineClass::Kind::Response; break;
    case Message::Kind::Invalid: c.kind = LineClass::Kind::Invalid; break;
  }
  if (m.kind == Message::Kind::Invalid) c.id = m.error_id;
  if (m.kind == Message::Kind::Request) c.id = m.request.id;
  if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Notification) read_parts(c, m.request);
  return c;
}

LineClass class_of(const JsonRpcRequest& request) {
  LineClass c;
  c.kind = LineClass::Kind::Request;
  c.id = request.id;
  read_parts(c, request);
  return c;
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Room the parser keeps between lines; after a larger line it starts afresh.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
constexpr std::size_t kFirstCapacity = std::size_t{1} << 16;

// A string or an integer as the full reader gives it (non-negative integers
// unsigned); nothing for any other value.
std::optional<json> id_value(element e) {
  switch (e.type()) {
    case element_type::STRING: return json(std::string(e.get_string().value_unsafe()));
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      return i >= 0 ? json(static_cast<std::uint64_t>(i)) : json(i);
    }
    case element_type::UINT64: return json(e.get_uint64().value_unsafe());
    default: return std::nullopt;
  }
}

bool is_string(element e, std::string_view text) {
  std::string_view s;
  return !e.get_string().get(s) && s == text;
}

// The same decisions as classify_message.
LineClass classify_root(element root) {
  LineClass c;
  c.kind = LineClass::Kind::Invalid;
  c.id = nullptr;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return c;
  // A repeated member keeps its last value, as in the full reading.
  std::optional<element> id, version, method, params;
  bool result_or_error = false;
  for (auto field : object) {
    const std::string_view key = field.key;
    if (key == "id") {
      id = field.value;
    } else if (key == "jsonrpc") {
      version = field.value;
    } else if (key == "method") {
      method = field.value;
    } else if (key == "params") {
      params = field.value;
    } else if (key == "result" || key == "error") {
      result_or_error = true;
    }
  }
  std::optional<json> usable_id = id ? id_value(*id) : std::nullopt;
  if (usable_id) c.id = *usable_id;
  if (!version || !is_string(*version, "2.0")) return c;
  if (!method) {
    if (usable_id && result_or_error) {
      c.kind = LineClass::Kind::Response;
      c.id = nullptr;
    }
    return c;
  }
  std::string_view method_name;
  if (method->get_string().get(method_name)) return c;
  if (params && !params->is_null() && !params->is_object()) return c;
  if (id && !usable_id) return c;
  simdjson::dom::object members;
  if (params && !params->get_object().get(members)) {
    std::optional<element> task, request_id, name, task_id;
    for (auto field : members) {
      if (field.key == "task") task = field.value;
      if (field.key == "requestId") request_id = field.value;
      if (field.key == "name") name = field.value;
      if (field.key == "taskId") task_id = field.value;
    }
    c.has_task = task && !task->is_null();
    if (request_id) c.cancel_id = id_value(*request_id);
    std::string_view text;
    if (name && !name->get_string().get(text)) c.tool_name = std::string(text);
    if (task_id && !task_id->get_string().get(text)) c.task_id = std::string(text);
  }
  c.method = std::string(method_name);
  if (!id) {
    c.kind = LineClass::Kind::Notification;
    c.id = nullptr;
    return c;
  }
  c.kind = LineClass::Kind::Request;
  return c;
}

std::size_t decimal_digits(std::size_t i) {
  std::size_t n = 1;
  for (; i >= 10; i /= 10) ++n;
  return n;
}

// The length of a member name as a JSON Pointer token ("~" and "/" escaped).
std::size_t token_length(std::string_view name) {
  std::size_t n = name.size();
  for (char ch : name) n += ch == '~' || ch == '/';
  return n;
}

// What the walk for repeats keeps between lines, so a line costs it no
// allocation: the reference tokens of the containers open, and per depth the
// names of an object too large to compare pair by pair.
struct RepeatScratch {
  std::vector<std::size_t> tokens;
  std::vector<std::vector<std::string_view>> names;
};

// The repeated member names of a parsed line, told to RepeatCharges as the
// full reading tells its own: whether noting them passes the budget. What
// they cost does not depend on their order (each container's pointer is made
// once, each repeat charged its own record), so an object's repeats are found
// once it has been walked: pair by pair when it is small, else by sorting its
// names. The charges are made at the first repeat, for the containers open
// then, since most lines have none.
class RepeatWalk {
 public:
  RepeatWalk(std::size_t line_size, RepeatScratch& scratch) : line_size_(line_size), scratch_(scratch) {
    scratch_.tokens.clear();
  }

  bool walk(element e, std::size_t token, std::size_t depth) {
    switch (e.type()) {
      case element_type::ARRAY: {
        simdjson::dom::array array;
        if (e.get_array().get(array)) return true;
        open(token);
        std::size_t i = 0;
        for (element child : array) {
          if (!walk(child, decimal_digits(i++), depth + 1)) return false;
        }
        close();
        return true;
      }
      case element_type::OBJECT: {
        simdjson::dom::object object;
        if (e.get_object().get(object)) return true;
        open(token);
        for (auto field : object) {
          if (!walk(field.value, token_length(field.key), depth + 1)) return false;
        }
        if (!repeats_of(object, depth)) return false;
        close();
        return true;
      }
      default: return true;
    }
  }

 private:
  static constexpr std::size_t kPairwise = 16;  // members compared pair by pair

  // Charges each repeat of the object's names (a name seen k times, k - 1).
  bool repeats_of(simdjson::dom::object object, std::size_t depth) {
    std::array<std::string_view, kPairwise> few;
    std::size_t n = 0;
    for (auto field : object) {
      if (n == kPairwise) return sorted_repeats(object, depth);
      few[n++] = field.key;
    }
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (few[i] != few[j]) continue;
        if (!repeat(few[i].size())) return false;
        break;
      }
    }
    return true;
  }

  // The names of the levels below are done with, so this level's list is
  // made now and kept for the next object at this depth.
  bool sorted_repeats(simdjson::dom::object object, std::size_t depth) {
    if (scratch_.names.size() <= depth) scratch_.names.resize(depth + 1);
    std::vector<std::string_view>& names = scratch_.names[depth];
    names.clear();
    for (auto field : object) names.push_back(field.key);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (names[i] == names[i - 1] && !repeat(names[i].size())) return false;
    }
    return true;
  }

  void open(std::size_t token) {
    scratch_.tokens.push_back(token);
    if (charges_) charges_->open(token);
  }

  void close() {
    scratch_.tokens.pop_back();
    if (charges_) charges_->close();
  }

  bool repeat(std::size_t key_length) {
    if (!charges_) {
      charges_.emplace(line_size_);
      for (std::size_t t : scratch_.tokens) charges_->open(t);
    }
    return charges_->repeat(key_length);
  }

  std::size_t line_size_;
  RepeatScratch& scratch_;
  std::optional<common::RepeatCharges> charges_;
};

}  // namespace

struct LineClassifier::Parser {
  simdjson::dom::parser dom;
  RepeatScratch repeats;
  bool ready = false;  // its depth bound is set

  void reset() {
    dom = simdjson::dom::parser();
    repeats = RepeatScratch{};
    // Past this depth the full reader refuses the line, so this one must too.
    ready = !dom.allocate(kFirstCapacity, common::kMaxNestingDepth);
  }
};

LineClassifier::LineClassifier() : parser_(std::make_unique<Parser>()) { parser_->reset(); }

LineClassifier::~LineClassifier() = default;

LineClass LineClassifier::classify(std::string_view line) {
  LineClass c;
  // The full reading checks the bytes first, with the same function and
  // options, so a line refused there is refused here for the same reason.
  auto bounds = common::check_json_bounds(line, kRequestLineReading);
  if (!bounds) {
    c.kind = LineClass::Kind::Refused;
    c.refusal = std::move(bounds.error());
    return c;
  }
  element root;
  if (!parser_->ready) {
    parser_->reset();
    if (!parser_->ready) return c;
  }
  if (!parser_->dom.parse(line.data(), line.size()).get(root)) {
    if (RepeatWalk(line.size(), parser_->repeats).walk(root, 0, 0)) {
      c = classify_root(root);
      c.value_bytes = *bounds;
    } else {
      c.kind = LineClass::Kind::Refused;
      c.refusal = std::string(common::RepeatCharges::kRefusal);
    }
  } else {
    c.value_bytes = *bounds;  // the full reading decides, within this
  }
  if (line.size() > kKeptCapacity) parser_->reset();
  return c;
}

}  // namespace velmora::daemon::mcp
