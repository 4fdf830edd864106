#include "velmora_common/json_read.hpp"

#include "velmora_common/utf8.hpp"

#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace velmora::common {

std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::vector<JsonDuplicate> duplicates_below(const std::vector<JsonDuplicate>& all, std::string_view prefix) {
  std::vector<JsonDuplicate> out;
  for (const auto& d : all) {
    std::string_view p = d.parent;
    if (!p.starts_with(prefix)) continue;
    std::string_view rest = p.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    out.push_back({std::string(rest), d.key});
  }
  return out;
}

namespace {

std::string place(std::string_view what, std::size_t line, std::size_t column) {
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
// becomes "<what> at line 1 column 2".
std::string library_message(std::string msg) {
  if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != std::string::npos) {
    msg.erase(0, close + 2);
  }
  constexpr std::string_view kAt = "parse error at line ";
  if (msg.starts_with(kAt)) {
    const auto comma = msg.find(", column ");
    const auto colon = msg.find(": ", kAt.size());
    if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
      const std::string line = msg.substr(kAt.size(), comma - kAt.size());
      const std::string column = msg.substr(comma + 9, colon - comma - 9);
      msg = msg.substr(colon + 2) + " at line " + line + " column " + column;
    }
  }
  return printable_utf8(msg);
}

// One pass over the bytes before anything is built: the nesting depth of
// brackets outside strings and the NUL bytes the library would take as the
// end of input. A text that passes may still fail the grammar.
std::optional<std::string> prescan(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (c == '\0') return place("unexpected NUL byte", line, column);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) {
          return place("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels", line, column);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  Builder(const JsonReadOptions& options, std::size_t input_size)
      : options_(options), budget_(4 * input_size + 4096) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (options_.duplicates != JsonDuplicates::LastWins && !f.seen.insert(k).second) {
      if (options_.duplicates == JsonDuplicates::Refuse) {
        if (!(options_.top_level_last_wins && frames_.size() == 1)) return fail("duplicate member " + k);
      } else if (!record_duplicate(k)) {
        return false;
      }
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = library_message(ex.what());
    return false;
  }

  BasicJsonRead<Json> take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string token;  // this container's reference token in its parent
    std::unordered_set<std::string> seen;
    std::string pending_key;
    std::size_t next_index = 0;
    std::optional<std::string> pointer;  // made on the first repeat below it
  };

  bool fail(std::string what) {
    if (error_.empty()) error_ = printable_utf8(what);
    return false;
  }

  // Stores a value where the parser is; returns its slot and, with
  // `with_token` under Record, its token (only containers need one).
  std::pair<Json*, std::string> slot_for(Json v, bool with_token) {
    const bool token = with_token && options_.duplicates == JsonDuplicates::Record;
    if (frames_.empty()) {
      result_.value = std::move(v);
      return {&result_.value, {}};
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      Json& slot = (*f.node)[f.pending_key];
      slot = std::move(v);
      return {&slot, token ? pointer_token(f.pending_key) : std::string()};
    }
    f.node->push_back(std::move(v));
    const std::size_t index = f.next_index++;
    return {&f.node->back(), token ? std::to_string(index) : std::string()};
  }

  bool put(Json v) {
    slot_for(std::move(v), false);
    return true;
  }

  bool open(Json v) {
    if (frames_.size() >= kMaxNestingDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    auto [slot, token] = slot_for(std::move(v), true);
    frames_.push_back(Frame{slot, std::move(token), {}, {}, 0, std::nullopt});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Pointers are made only when a repeat needs them, each frame's once; the
  // bytes they take are charged against a budget linear in the input, so a
  // long name above many repeating objects cannot make the work quadratic.
  bool record_duplicate(const std::string& k) {
    std::size_t first = frames_.size();
    while (first > 0 && !frames_[first - 1].pointer) --first;
    for (std::size_t i = first; i < frames_.size(); ++i) {
      std::string p = i == 0 ? std::string() : *frames_[i - 1].pointer + "/" + frames_[i].token;
      if (!charge(p.size())) return false;
      frames_[i].pointer = std::move(p);
    }
    const std::string& parent = *frames_.back().pointer;
    if (!charge(parent.size() + k.size())) return false;
    result_.duplicates.push_back({parent, k});
    return true;
  }

  bool charge(std::size_t bytes) {
    if (bytes > budget_) return fail("too many repeated member names");
    budget_ -= bytes;
    return true;
  }

  const JsonReadOptions& options_;
  std::size_t budget_;
  BasicJsonRead<Json> result_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

std::expected<void, std::string> check_json_bounds(std::string_view text) {
  if (auto fault = prescan(text)) return std::unexpected(std::move(*fault));
  return {};
}

template <class Json>
std::expected<BasicJsonRead<Json>, std::string> read_json_as(std::string_view text, const JsonReadOptions& options) {
  if (auto fault = prescan(text)) return std::unexpected(std::move(*fault));
  Builder<Json> builder(options, text.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(library_message(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

template std::expected<BasicJsonRead<nlohmann::json>, std::string> read_json_as<nlohmann::json>(
    std::string_view, const JsonReadOptions&);
template std::expected<BasicJsonRead<nlohmann::ordered_json>, std::string> read_json_as<nlohmann::ordered_json>(
    std::string_view, const JsonReadOptions&);

std::expected<nlohmann::json, std::string> read_json(std::string_view text, const JsonReadOptions& options) {
  auto read = read_json_as<nlohmann::json>(text, options);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

std::expected<nlohmann::ordered_json, std::string> read_ordered_json(std::string_view text,
                                                                     const JsonReadOptions& options) {
  auto read = read_json_as<nlohmann::ordered_json>(text, options);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

float nearest_f32(double d) {
  // Between FLT_MAX and the midpoint the conversion rounds down, as the
  // hardware does; the midpoint ties to the even neighbour, 2^128, which is
  // infinity. Spelled out so no out-of-range conversion is ever asked for.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

std::optional<float> json_f32(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: return nearest_f32(v.get<double>());
    case nlohmann::json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    default: return std::nullopt;
  }
}

template <class Json>
std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

template std::size_t json_depth<nlohmann::json>(const nlohmann::json&);
template std::size_t json_depth<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace velmora::common
