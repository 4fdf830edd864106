#include "velmora_daemon/mcp/json_text.hpp"

#include <unordered_set>

namespace velmora::daemon::mcp {

using nlohmann::json;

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

namespace {

// Builds the DOM like nlohmann's own parser, but notes every member name that
// repeats within one object, which the library would silently overwrite.
class DomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    json* slot = place(json::object());
    frames_.push_back(Frame{slot, child_pointer_, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (!f.seen.insert(k).second) result_.duplicates.push_back({f.pointer, k});
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* slot = place(json::array());
    frames_.push_back(Frame{slot, child_pointer_, {}, {}, 0});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  ParsedJson take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* node;
    std::string pointer;
    std::unordered_set<std::string> seen;
    std::string pending_key;
    std::size_t next_index;
  };

  // Stores a value where the parser is, and leaves its pointer in child_pointer_.
  json* place(json v) {
    if (frames_.empty()) {
      result_.value = std::move(v);
      child_pointer_.clear();
      return &result_.value;
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      child_pointer_ = f.pointer + "/" + pointer_token(f.pending_key);
      json& slot = (*f.node)[f.pending_key];
      slot = std::move(v);
      return &slot;
    }
    child_pointer_ = f.pointer + "/" + std::to_string(f.next_index++);
    f.node->push_back(std::move(v));
    return &f.node->back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  ParsedJson result_;
  std::vector<Frame> frames_;
  std::string child_pointer_;
  std::string error_;
};

}  // namespace

std::expected<ParsedJson, std::string> parse_json_text(std::string_view text) {
  DomBuilder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::vector<DuplicateMember> duplicates_below(const std::vector<DuplicateMember>& all, std::string_view prefix) {
  std::vector<DuplicateMember> out;
  for (const auto& d : all) {
    std::string_view p = d.parent;
    if (!p.starts_with(prefix)) continue;
    std::string_view rest = p.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    out.push_back({std::string(rest), d.key});
  }
  return out;
}

std::expected<std::string, std::string> write_json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmora::daemon::mcp
