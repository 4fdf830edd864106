#include "velmora_common/json_read.hpp"

#include "velmora_common/utf8.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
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
  // The library quotes the token it was reading, which may be most of the
  // text: its last bytes, where the fault is, say enough.
  constexpr std::string_view kLastRead = "last read: '";
  constexpr std::size_t kQuoted = 32;
  if (auto from = msg.find(kLastRead); from != std::string::npos) {
    from += kLastRead.size();
    const auto to = msg.rfind('\'');
    if (to != std::string::npos && to > from + kQuoted) msg.replace(from, to - from - kQuoted, "...");
  }
  return printable_utf8(msg);
}

// What one part of a value takes in glibc's allocator: the request and its
// 8-byte header in steps of 16, at least 32.
constexpr std::size_t chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Shares of the memory estimate, for nlohmann::json (std::map objects) as
// Builder makes it. Freeing a value moves the children of each container
// into a list of slots first, so every element and member has a second slot.
namespace cost {
using Json = nlohmann::json;
constexpr std::size_t kRoot = sizeof(Json);
constexpr std::size_t kArray = chunk(sizeof(Json::array_t));
constexpr std::size_t kObject = chunk(sizeof(Json::object_t));
// An element's slot, the old slots while the array grows, its slot when freed.
constexpr std::size_t kElement = 3 * sizeof(Json);
// A member's tree node (32 bytes of links) with its name and its value's
// slot, and its slot when freed.
constexpr std::size_t kMember = chunk(32 + sizeof(Json::object_t::value_type)) + sizeof(Json);
constexpr std::size_t kString = chunk(sizeof(Json::string_t));
// Longer strings have storage of their own, as long as they are.
constexpr std::size_t kShortString = 15;
constexpr std::size_t long_string(std::size_t n) { return n > kShortString ? chunk(n + 1) : 0; }
// While the longest string is read, the reader holds its text in two
// buffers that grow by doubling (and the builder a name once more).
constexpr std::size_t kLongestString = 5;
// The builder's state for each level of nesting, in a list that grows
// (checked against the builder's own size below).
constexpr std::size_t kLevel = 3 * 168;
}  // namespace cost

// One pass over the bytes before anything is built: the NUL bytes the
// library would take as the end of input, bytes that are not UTF-8, the
// nesting depth of brackets outside strings, and the memory the value would
// take. A text that passes may still fail the grammar.
class Prescan {
 public:
  Prescan(std::string_view text, const JsonReadOptions& options)
      : text_(text),
        limit_(options.memory_per_byte == 0 ? std::numeric_limits<std::size_t>::max()
                                            : options.memory_per_byte * text.size() + options.memory_floor),
        per_byte_(options.memory_per_byte),
        floor_(options.memory_floor) {}

  std::expected<std::size_t, std::string> run() {
    const std::size_t n = text_.size();
    for (std::size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line_;
        line_start_ = i + 1;
      }
      if (c == 0) return fault("unexpected NUL byte", i);
      if (c >= 0x80) {
        const Utf8Step step = decode_utf8(text_, i);
        if (!step.valid) return fault("invalid UTF-8", i);
        if (!in_string_) settle(i);
        i += step.length;
        escaped_ = false;
        continue;
      }
      if (in_string_) {
        if (!escaped_ && plain_run(i)) continue;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          string_pending_ = true;
          string_length_ = i - string_start_;
        }
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (auto f = token(c, i)) return std::unexpected(std::move(*f));
      ++i;
      // The rest of a number or a literal says nothing more.
      while (i < n && literal(static_cast<unsigned char>(text_[i]))) ++i;
    }
    settle(n);
    if (over()) return fault_at_end();
    return estimate();
  }

 private:
  // Moves `i` past the bytes of a string that need no look of their own
  // (printable ASCII but the quote and the backslash), eight at a time while
  // it can; false when there are none at `i`.
  bool plain_run(std::size_t& i) const {
    const std::size_t start = i;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    for (; i + 8 <= text_.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, text_.data() + i, 8);
      const std::uint64_t special =
          (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | zero_byte(v ^ ('"' * kOnes)) | zero_byte(v ^ ('\\' * kOnes));
      if (special != 0) break;
    }
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++i;
    }
    return i > start;
  }

  static bool literal(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '+' || c == 'E';
  }

  std::size_t estimate() const { return cost::kRoot + cost_ + cost::kLongestString * longest_; }
  bool over() const { return estimate() > limit_; }

  // What the previous token left open is settled by the next one: whether a
  // string was a name or a value, whether an array holds anything.
  void settle(std::size_t i) {
    const char c = i < text_.size() ? text_[i] : '\0';
    if (string_pending_) {
      string_pending_ = false;
      // A name lives in its member's node, and once more as the reference
      // token of a container under it.
      const bool name = c == ':';
      if (!name) cost_ += cost::kString;
      cost_ += (name ? 2 : 1) * cost::long_string(string_length_);
      longest_ = std::max(longest_, string_length_);
    }
    if (array_opened_) {
      array_opened_ = false;
      if (c != ']') cost_ += cost::kElement;
    }
  }

  std::optional<std::string> token(unsigned char c, std::size_t i) {
    settle(i);
    switch (c) {
      case '"':
        in_string_ = true;
        string_start_ = i + 1;
        return std::nullopt;
      case '[':
      case '{':
        if (depth_ >= kMaxNestingDepth) {
          return at("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels", i);
        }
        is_array_[depth_++] = c == '[';
        cost_ += c == '[' ? cost::kArray : cost::kObject;
        if (depth_ > deepest_) {
          deepest_ = depth_;
          cost_ += cost::kLevel;
        }
        array_opened_ = c == '[';
        break;
      case ']':
      case '}':
        if (depth_ > 0) --depth_;
        return std::nullopt;
      case ',':
        if (depth_ > 0 && is_array_[depth_ - 1]) cost_ += cost::kElement;
        break;
      case ':': cost_ += cost::kMember; break;
      default: return std::nullopt;
    }
    if (over()) return too_large(i);
    return std::nullopt;
  }

  std::string at(std::string_view what, std::size_t i) const { return place(what, line_, i - line_start_ + 1); }
  std::unexpected<std::string> fault(std::string_view what, std::size_t i) const {
    return std::unexpected(at(what, i));
  }
  std::string too_large(std::size_t i) const {
    return at("value too large: reading it would take more than " + std::to_string(per_byte_) +
                  " bytes of memory for each byte of text (plus " + std::to_string(floor_) + ")",
              i);
  }
  std::unexpected<std::string> fault_at_end() const { return std::unexpected(too_large(text_.size())); }

  std::string_view text_;
  const std::size_t limit_;
  const std::size_t per_byte_;
  const std::size_t floor_;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::array<bool, kMaxNestingDepth> is_array_{};
  std::size_t cost_ = 0;
  std::size_t longest_ = 0;
  std::size_t string_start_ = 0;
  std::size_t string_length_ = 0;
  bool string_pending_ = false;
  bool array_opened_ = false;
};

std::expected<std::size_t, std::string> prescan(std::string_view text, const JsonReadOptions& options) {
  return Prescan(text, options).run();
}

// The slot of member `key` in `object`, made last when it is new; a name met
// again keeps its first place (the library's operator[] does the same with a
// search of every member for an ordered object, `places` instead).
template <class Json, class Places>
Json& member_slot(Json& object, Places& places, const std::string& key) {
  if constexpr (std::is_same_v<Json, nlohmann::json>) {
    return object[key];
  } else {
    auto& members = static_cast<typename Json::object_t::Container&>(object.template get_ref<typename Json::object_t&>());
    auto [at, fresh] = places.try_emplace(key, members.size());
    if (fresh) members.emplace_back(key, Json());
    return members[at->second].second;
  }
}

template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  Builder(const JsonReadOptions& options, std::size_t input_size) : options_(options), repeats_(input_size) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  // Strings are copied out of the reader's buffer, which keeps its room for
  // the next one: a moved buffer would carry room grown for a longer string
  // into every short one.
  bool string(string_t& v) { return put(Json(std::as_const(v))); }
  bool string(std::string_view v) { return put(Json(string_t(v))); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) { return key(std::string_view(k)); }
  bool key(std::string_view k) {
    Frame& f = frames_.back();
    if (options_.duplicates != JsonDuplicates::LastWins && repeated(f, k)) {
      if (options_.duplicates == JsonDuplicates::Refuse) {
        if (!(options_.top_level_last_wins && frames_.size() == 1)) return fail("duplicate member " + std::string(k));
      } else if (!record_duplicate(k)) {
        return false;
      }
    }
    f.pending_key.assign(k);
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
    // An ordered object's names and their places: finding a name in the
    // object itself is a search of all its members.
    std::unordered_map<std::string, std::size_t> places;
    std::string pending_key;
    std::size_t next_index = 0;
    std::string pointer;  // made on the first repeat below it (repeats_.pointed())
  };

  static_assert(3 * sizeof(Frame) <= cost::kLevel, "the estimate's share of a level of nesting is too small");

  // A std::map object finds its own names; nothing more is kept of them.
  static constexpr bool kMapObjects = std::is_same_v<Json, nlohmann::json>;

  bool repeated(Frame& f, std::string_view k) {
    if constexpr (kMapObjects) {
      return f.node->contains(k);
    } else {
      return f.places.contains(std::string(k));
    }
  }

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
      Json& slot = member_slot<Json>(*f.node, f.places, f.pending_key);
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
    if (options_.duplicates == JsonDuplicates::Record) repeats_.open(token.size());
    frames_.push_back(Frame{slot, std::move(token), {}, {}, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (options_.duplicates == JsonDuplicates::Record) repeats_.close();
    return true;
  }

  // Pointers are made only when a repeat needs them, each frame's once, as
  // repeats_ charges them.
  bool record_duplicate(std::string_view k) {
    const std::size_t first = repeats_.pointed();
    if (!repeats_.repeat(k.size())) return fail(std::string(RepeatCharges::kRefusal));
    for (std::size_t i = first; i < frames_.size(); ++i) {
      frames_[i].pointer = i == 0 ? std::string() : frames_[i - 1].pointer + "/" + frames_[i].token;
    }
    result_.duplicates.push_back({frames_.back().pointer, std::string(k)});
    return true;
  }

  const JsonReadOptions& options_;
  RepeatCharges repeats_;
  BasicJsonRead<Json> result_;
  std::vector<Frame> frames_;
  std::string error_;
};

// simdjson checks a text's grammar and UTF-8 and reads it several times
// faster than nlohmann's parser; the value is then made from its reading.
// Only for texts up to this size, so a thread's simdjson buffers stay small
// (some 15 bytes for each byte of text), and what a reading takes stays
// within what check_json_bounds reckons for it.
constexpr std::size_t kFastReadMaxBytes = 4096;

// "-0" is a signed integer to nlohmann and the plain 0 to simdjson: a text
// that may hold one is left to nlohmann. A '-' then a '0' that ends the
// number counts wherever it is, in a string too.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t i = text.find('-'); i != std::string_view::npos; i = text.find('-', i + 1)) {
    if (i + 1 >= text.size() || text[i + 1] != '0') continue;
    const char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) return true;
  }
  return false;
}

// The value of a text simdjson takes, with the value model of nlohmann's
// reading (a number without a sign unsigned); absent when simdjson refuses
// the text or the value breaks a rule of the options, so that nlohmann's
// reading decides and words the fault.
template <class Json>
class FastRead {
 public:
  FastRead(const JsonReadOptions& options, std::size_t size) : options_(options), builder_(options, size) {}

  std::optional<BasicJsonRead<Json>> run(std::string_view text) {
    // One level more than the reader takes, so that the depth is judged here.
    thread_local simdjson::dom::parser parser;
    thread_local const bool ready = !parser.allocate(kFastReadMaxBytes, kMaxNestingDepth + 1);
    simdjson::dom::element root;
    if (!ready || text.size() > kFastReadMaxBytes || parser.parse(text.data(), text.size()).get(root))
      return std::nullopt;
    try {
      if (options_.duplicates == JsonDuplicates::LastWins) {
        // Nothing to note of a repeat: the value is made in place.
        BasicJsonRead<Json> read;
        if (!build(root, read.value, 0)) return std::nullopt;
        return read;
      }
      if (!walk(root)) return std::nullopt;
      return builder_.take();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  using Type = simdjson::dom::element_type;

  static bool build(simdjson::dom::element e, Json& out, std::size_t depth) {
    switch (e.type()) {
      case Type::ARRAY: {
        if (depth >= kMaxNestingDepth) return false;
        out = Json::array();
        auto& array = out.template get_ref<typename Json::array_t&>();
        for (simdjson::dom::element child : simdjson::dom::array(e))
          if (!build(child, array.emplace_back(), depth + 1)) return false;
        return true;
      }
      case Type::OBJECT: {
        if (depth >= kMaxNestingDepth) return false;
        out = Json::object();
        std::unordered_map<std::string, std::size_t> places;
        for (simdjson::dom::key_value_pair member : simdjson::dom::object(e))
          if (!build(member.value, member_slot<Json>(out, places, std::string(member.key)), depth + 1)) return false;
        return true;
      }
      case Type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v < 0) {
          out = v;
        } else {
          out = static_cast<std::uint64_t>(v);
        }
        return true;
      }
      case Type::UINT64: out = e.get_uint64().value_unsafe(); return true;
      case Type::DOUBLE: out = e.get_double().value_unsafe(); return true;
      case Type::STRING: out = typename Json::string_t(e.get_string().value_unsafe()); return true;
      case Type::BOOL: out = e.get_bool().value_unsafe(); return true;
      case Type::NULL_VALUE: out = nullptr; return true;
    }
    return false;
  }

  // Through the Builder, which notes or refuses repeats as nlohmann's reading does.
  bool walk(simdjson::dom::element e) {
    switch (e.type()) {
      case Type::ARRAY:
        if (!builder_.start_array(0)) return false;
        for (simdjson::dom::element child : simdjson::dom::array(e))
          if (!walk(child)) return false;
        return builder_.end_array();
      case Type::OBJECT:
        if (!builder_.start_object(0)) return false;
        for (simdjson::dom::key_value_pair member : simdjson::dom::object(e))
          if (!builder_.key(member.key) || !walk(member.value)) return false;
        return builder_.end_object();
      case Type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        return v < 0 ? builder_.number_integer(v) : builder_.number_unsigned(static_cast<std::uint64_t>(v));
      }
      case Type::UINT64: return builder_.number_unsigned(e.get_uint64().value_unsafe());
      case Type::DOUBLE: return builder_.number_float(e.get_double().value_unsafe(), {});
      case Type::STRING: return builder_.string(e.get_string().value_unsafe());
      case Type::BOOL: return builder_.boolean(e.get_bool().value_unsafe());
      case Type::NULL_VALUE: return builder_.null();
    }
    return false;
  }

  const JsonReadOptions& options_;
  Builder<Json> builder_;
};

}  // namespace

RepeatCharges::RepeatCharges(std::size_t text_size) : budget_(4 * text_size + 4096) {}

void RepeatCharges::open(std::size_t token_length) {
  tokens_.push_back(token_length);
  pointers_.push_back(0);
}

void RepeatCharges::close() {
  tokens_.pop_back();
  pointers_.pop_back();
  pointed_ = std::min(pointed_, tokens_.size());
}

bool RepeatCharges::charge(std::size_t bytes) {
  if (bytes > budget_) return false;
  budget_ -= bytes;
  return true;
}

bool RepeatCharges::repeat(std::size_t key_length) {
  for (std::size_t i = pointed_; i < tokens_.size(); ++i) {
    const std::size_t p = i == 0 ? 0 : pointers_[i - 1] + 1 + tokens_[i];
    if (!charge(p)) return false;
    pointers_[i] = p;
    pointed_ = i + 1;
  }
  return charge(pointers_.back() + key_length + sizeof(JsonDuplicate));
}

std::expected<std::size_t, std::string> check_json_bounds(std::string_view text, const JsonReadOptions& options) {
  return prescan(text, options);
}

template <class Json>
std::expected<BasicJsonRead<Json>, std::string> read_json_as(std::string_view text, const JsonReadOptions& options) {
  // A memory budget is reckoned by the pass over the bytes, which must come
  // first then. simdjson refuses whatever else that pass would: a NUL byte,
  // bytes that are not UTF-8; the Builder anything nested too deep. What it
  // refuses goes to nlohmann, whose reading gives every error text.
  const bool budget = options.memory_per_byte != 0;
  if (budget) {
    if (auto bounds = prescan(text, options); !bounds) return std::unexpected(std::move(bounds.error()));
  }
  if (text.size() <= kFastReadMaxBytes && !may_hold_negative_zero(text)) {
    if (auto fast = FastRead<Json>(options, text.size()).run(text)) return std::move(*fast);
  }
  // nlohmann's reading, for every text the above did not take.
  if (!budget) {
    if (auto bounds = prescan(text, options); !bounds) return std::unexpected(std::move(bounds.error()));
  }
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
