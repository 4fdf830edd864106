/*
 * Parses one worker reply straight from the pieces of its line and defers every judgement on
 * content until the whole line has been read. The parsing pass notes syntax faults at once, but
 * only records wrong types, missing members and repeats. The rest of the line is then drained, so
 * that the UTF-8 verdict and the byte count cover all of it. After that come the verdicts in a
 * fixed order: encoding, syntax, exchange, record. The parsing methods share one cursor into the
 * current piece and one optional capture buffer, and return false as soon as a fault is set.
 */
#include "velmora_ml/internal/embed_reply.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "velmora_common/json_read.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_ml/internal/ml_wire.hpp"

namespace velmora::ml::internal {

namespace {

using nlohmann::json;

// Integer is a number without fraction or exponent that fits 64 bits; 1.0, 1e3 and larger integers
// are Number. The difference shows only in messages.
enum class Kind : std::uint8_t { Null, Boolean, Integer, Number, String, Array, Object };

// The names json_type_name gives the same values.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Takes an int so that the -1 of peek at the end of input can be passed in and is simply not a
// number character.
bool is_number_char(int c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the reply: the grammar of the bounded reader (nesting bound
// included), the members the exchange and the decoder look at, and the
// vectors in one array. Small members (`id`, `error`, `model`, `dim`) are
// kept as their text and read by the bounded reader afterwards, so they are
// judged exactly as before; the vectors are never kept as text.
class Reader {
 public:
  Reader(common::LineSource& source, std::size_t kept_limit, std::size_t expected_values)
      : src_(source), kept_limit_(kept_limit) {
    rows_.values.reserve(expected_values);
  }

  // The order matters: outer Unicode white space goes first, then a byte-order mark, then JSON
  // white space. A repeated `id` or `error` overwrites the earlier text, so the last one counts.
  bool parse_line() {
    if (!space_then_end(false)) return false;
    if (peek() == 0xEF) {  // a byte-order mark, which the JSON reader skips
      advance();
      if (get() != 0xBB || get() != 0xBF) return fail("invalid BOM");
    }
    skip_ws();
    bool ok = false;
    if (peek() == '{') {
      top_object_ = true;
      ok = object(1, [&](const std::string& key) {
        if (key == "id") return capture(1, id_raw_.emplace());
        if (key == "error") return capture(1, error_raw_.emplace());
        if (key == "result") {
          have_result_ = true;
          reset_result();
          return result(1);
        }
        Kind k{};
        return value(1, k);
      });
    } else {
      // A reply that is not an object is still parsed for syntax. With top_object_ left false,
      // check_exchange then reports an id mismatch with "None".
      Kind k{};
      ok = value(0, k);
    }
    return ok && space_then_end(true);
  }

  void drain() {
    // Drops what is left of the current piece, then pulls the others through fill, which still
    // validates, counts and keeps their bytes. The fault's place is already stored, so moving the
    // cursor does not change it.
    p_ = e_;
    while (fill()) p_ = e_;
  }

  [[nodiscard]] bool utf8_valid() const { return utf8_.valid(); }
  // Meaningful only after drain, when total_ covers the whole line.
  [[nodiscard]] bool kept_whole() const { return total_ <= kept_limit_; }
  [[nodiscard]] const std::string& kept() const { return kept_; }
  [[nodiscard]] std::size_t total() const { return total_; }
  [[nodiscard]] const std::string& fault() const { return fault_; }
  [[nodiscard]] std::size_t fault_at() const { return fault_at_; }

  // What the exchange checks, in its order: id, error, result.
  [[nodiscard]] std::expected<void, MlError> check_exchange(std::uint64_t id) const {
    // Stays "None" for an id that is absent, negative, fractional or a string: a reply with "7" in
    // quotes does not match 7.
    std::string got = "None";
    bool match = false;
    if (top_object_ && id_raw_) {
      if (auto v = common::read_json(*id_raw_); v && v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        got = "Some(" + std::to_string(u) + ")";
        match = u == id;
      }
    }
    if (!match) return std::unexpected(MlError::protocol("id mismatch: sent " + std::to_string(id) + ", got " + got));
    if (error_raw_) {
      auto err = common::read_json(*error_raw_);
      // An `error` of null counts as no error and the checks go on to the result. Other values
      // fail the exchange, with an empty message unless the value is an object with a string
      // `message`.
      if (err && !err->is_null()) {
        std::string message;
        if (err->is_object()) {
          if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
        }
        return std::unexpected(MlError::remote(std::move(message)));
      }
    }
    if (!have_result_) return std::unexpected(MlError::protocol("missing result field"));
    return {};
  }

  // decode_embed_response's checks, in its order.
  [[nodiscard]] EmbedDecoded decode() {
    // A scalar or null result gets through the exchange check, since the member is present, and is
    // refused here.
    if (result_kind_ != Kind::Object && result_kind_ != Kind::Array) {
      return std::unexpected("invalid type: " + std::string(kind_name(result_kind_)) +
                             ", expected an object or an array");
    }
    // The record comes as an object with named members or as an array of exactly three values in
    // the order embeddings, model, dim. Only the object form can have repeated or missing names.
    if (result_kind_ == Kind::Object) {
      if (!repeated_.empty()) return std::unexpected("duplicate field `" + repeated_ + "`");
      if (!have_embeddings_) return std::unexpected(std::string("missing field `embeddings`"));
      if (!have_model_) return std::unexpected(std::string("missing field `model`"));
      if (!have_dim_) return std::unexpected(std::string("missing field `dim`"));
    } else if (result_length_ != 3) {
      return std::unexpected("invalid length " + std::to_string(result_length_) + ", expected 3 elements");
    }
    // Reported only now, so a syntax fault later in the line or a missing member takes precedence
    // over a wrong type among the vectors.
    if (!embeddings_fault_.empty()) return std::unexpected(embeddings_fault_);
    auto model = common::read_json(model_raw_);
    if (!model) return std::unexpected(model.error());
    if (!model->is_string()) {
      return std::unexpected("invalid type for `model`: " + std::string(common::json_type_name(*model)) +
                             ", expected a string");
    }
    auto dim = common::read_json(dim_raw_);
    if (!dim) return std::unexpected(dim.error());
    // `dim` is checked for its type only; it is neither returned nor compared with the lengths of
    // the vectors.
    if (!common::json_u32(*dim)) {
      return std::unexpected("invalid value for `dim`: " + dim->dump() + ", expected an unsigned 32-bit integer");
    }
    // Moves the rows out, so decode can give its result only once per Reader.
    return EmbedReply{std::move(rows_), model->get<std::string>()};
  }

 private:
  // --- the bytes ---

  bool fill() {
    // After the empty piece that marks the end, the source is not asked again; peek keeps
    // returning -1 however often it is called.
    if (eof_) return false;
    const auto piece = src_.next();
    if (piece.empty()) {
      eof_ = true;
      return false;
    }
    utf8_.feed(std::string_view(piece.data(), piece.size()));
    // Takes only what still fits: with a limit of 10 and 8 bytes kept, a piece of 5 adds 2.
    if (kept_.size() < kept_limit_) kept_.append(piece.data(), std::min(piece.size(), kept_limit_ - kept_.size()));
    // Must be set before the total grows, because fail adds the cursor's offset within the piece
    // to it.
    before_ = total_;
    total_ += piece.size();
    b_ = p_ = piece.data();
    e_ = p_ + piece.size();
    return true;
  }

  int peek() {
    if (p_ == e_ && !fill()) return -1;
    // The cast keeps bytes from 0x80 up positive, so that none is mistaken for the -1 that means
    // end of input.
    return static_cast<unsigned char>(*p_);
  }
  // Only after a peek that found a byte.
  void advance() {
    // Bytes are copied as they are consumed, so a captured value may span several pieces.
    if (cap_) cap_->push_back(*p_);
    ++p_;
  }
  int get() {
    const int c = peek();
    if (c >= 0) advance();
    return c;
  }
  void take(const char* upto) {
    if (cap_) cap_->append(p_, upto);
    p_ = upto;
  }

  // A piece of the input in single quotes for a message, cut as the kept
  // line is.
  [[nodiscard]] std::string quoted_cut(std::string_view text) const {
    if (text.size() <= kept_limit_) return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, kept_limit_)) + "' (the first " + std::to_string(kept_limit_) + " of " +
           std::to_string(text.size()) + " bytes)";
  }

  bool fail(std::string_view what) {
    // The first fault wins, with its offset in the line counted from zero. It returns false so
    // that callers can return the call itself.
    if (fault_.empty()) {
      fault_ = what;
      fault_at_ = before_ + static_cast<std::size_t>(p_ - b_);
    }
    return false;
  }

  void skip_ws() {
    // Only the four white space characters of JSON, across piece borders. At the end of input it
    // just stops and leaves the fault to the next read.
    for (;;) {
      while (p_ < e_) {
        const char c = *p_;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        advance();
      }
      if (!fill()) return;
    }
  }

  // Unicode white space the exchange trims from the line's ends. At the end
  // (`at_end`) nothing else may follow; at the start it stops before the
  // first other byte (a byte-order mark's first byte included).
  bool space_then_end(bool at_end) {
    for (;;) {
      const int c = peek();
      if (c < 0) return true;
      if (c < 0x80) {
        // Includes vertical tab and form feed, which are trimmed at the line's ends but are not
        // white space inside JSON.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
          advance();
          continue;
        }
        return at_end ? fail("syntax error: unexpected text after the value") : true;
      }
      if (!at_end && c == 0xEF) return true;
      // No JSON text starts or ends with any other non-ASCII code point, so
      // taking one that is not white space loses nothing: it is the fault.
      // (Ill-formed bytes fail the line's UTF-8 check, which is reported first.)
      std::string seq;
      // Gathers one code point: the lead byte and its continuation bytes, four at most, even
      // across pieces. E2 80 83 becomes U+2003, a space, and is trimmed. At the end peek gives -1,
      // whose masked bits are 0xC0, so the loop stops.
      do {
        seq.push_back(static_cast<char>(get()));
      } while (seq.size() < 4 && (peek() & 0xC0) == 0x80);
      const auto step = common::decode_utf8(seq, 0);
      if (step.length != seq.size() || !common::is_white_space(step.code_point))
        return fail("syntax error: invalid text");
    }
  }

  bool open(int depth) {
    // Checked before the bracket is consumed, so the fault points at the bracket that goes too
    // deep. The recursion of nested values is bounded by this check.
    if (static_cast<std::size_t>(depth) > common::kMaxNestingDepth) {
      return fail("nesting deeper than " + std::to_string(common::kMaxNestingDepth) + " levels");
    }
    advance();
    return true;
  }

  bool literal(std::string_view word) {
    // The caller has only peeked, so the match starts at the first letter. Text glued to the word,
    // as in nullx, is caught by whoever expects the next separator.
    for (char c : word)
      if (get() != static_cast<unsigned char>(c)) return fail("syntax error: invalid literal");
    return true;
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = get();
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return fail("syntax error: invalid \\u escape");
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
      out = out << 4 | static_cast<char32_t>(v);
    }
    return true;
  }

  // After the opening quote; `out` takes the decoded text when given.
  bool string(std::string* out) {
    for (;;) {
      // Runs of ordinary bytes are copied in bulk up to a quote, a backslash, a control character
      // or the end of the piece. Bytes from 0x80 up pass through as they are, since fill validates
      // the encoding.
      const char* q = p_;
      while (q < e_) {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++q;
      }
      // Must come before take, which moves p_ to q.
      if (out) out->append(p_, q);
      take(q);
      const int c = peek();
      if (c < 0) return fail("syntax error: unterminated string");
      if (c == '"') {
        advance();
        return true;
      }
      if (c < 0x20) return fail("syntax error: control character in a string");
      if (c != '\\') continue;  // the piece ended inside the string
      advance();
      const int x = get();
      char plain = 0;
      switch (x) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (get() != '\\' || get() != 'u') return fail("syntax error: lone surrogate");
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("syntax error: lone surrogate");
            // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600.
            // A half without its partner is refused, as it has no UTF-8 form.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("syntax error: lone surrogate");
          }
          if (out) common::append_utf8(*out, cp);
          // The code point is already appended, possibly as several bytes, so the single-byte
          // append below is skipped.
          continue;
        }
        default: return fail("syntax error: invalid escape");
      }
      if (out) out->push_back(plain);
    }
  }

  // At '-' or a digit. Integers that fit 64 bits are read as integers and
  // everything else as a double, then made a float the way json_f32 does,
  // so each value is the one the tree held.
  bool number(float* out, Kind& kind) {
    // Collects number characters without regard to their order; something like 1-2 becomes one
    // token, which convert refuses as a whole.
    const char* q = p_;
    while (q < e_ && is_number_char(static_cast<unsigned char>(*q))) ++q;
    std::string_view token;
    std::string spanning;
    // A character after the token in the same piece proves it complete, so it can be viewed in
    // place without a copy. The view stays usable because nothing calls fill before convert is
    // done.
    if (q < e_) {
      token = std::string_view(p_, static_cast<std::size_t>(q - p_));
      take(q);
    } else {  // it may go on in the next piece
      for (int c = peek(); c >= 0 && is_number_char(c); c = peek()) {
        spanning.push_back(static_cast<char>(c));
        advance();
      }
      token = spanning;
    }
    return convert(token, out, kind);
  }

  bool convert(std::string_view t, float* out, Kind& kind) {
    // The grammar is checked by hand first because from_chars is more lenient than JSON: it would
    // accept 01 or 1. without complaint.
    const std::size_t n = t.size();
    std::size_t i = 0;
    const bool negative = i < n && t[i] == '-';
    if (negative) ++i;
    // A leading zero stands alone: in 01 the scan stops after the zero and the check for leftover
    // characters fails.
    if (i < n && t[i] == '0') {
      ++i;
    } else if (i < n && t[i] >= '1' && t[i] <= '9') {
      while (i < n && is_digit(t[i])) ++i;
    } else {
      return fail("syntax error: invalid number");
    }
    bool integer = true;
    if (i < n && t[i] == '.') {
      integer = false;
      const std::size_t from = ++i;
      while (i < n && is_digit(t[i])) ++i;
      if (i == from) return fail("syntax error: invalid number");
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
      integer = false;
      ++i;
      if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
      const std::size_t from = i;
      while (i < n && is_digit(t[i])) ++i;
      if (i == from) return fail("syntax error: invalid number");
    }
    if (i != n) return fail("syntax error: invalid number");
    const char* b = t.data();
    const char* e = b + n;
    // An integer that does not fit falls through to the double below, so 18446744073709551616,
    // which is 2^64, is read as a Number.
    if (integer) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(b, e, v).ec == std::errc{}) {
          kind = Kind::Integer;
          if (out) *out = static_cast<float>(v);
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(b, e, v).ec == std::errc{}) {
          kind = Kind::Integer;
          if (out) *out = static_cast<float>(v);
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow keeps the nearest value (zero or subnormal); overflow fails.
      const std::string copy(t);
      // from_chars leaves d untouched when out of range, so strtod supplies the value, from a copy
      // because it needs a terminating null. 1e-400 becomes 0 and is accepted; 1e400 becomes
      // infinity and is refused by the next check.
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc{}) {
      return fail("syntax error: invalid number");
    }
    if (!std::isfinite(d)) return fail("number overflow parsing " + quoted_cut(t));
    kind = Kind::Number;
    if (out) *out = common::nearest_f32(d);
    return true;
  }

  // Any value, skipped (or captured by the caller).
  bool value(int depth, Kind& kind) {
    // `depth` is the number of levels already open around the value, so a bracket here opens depth
    // + 1. Repeated names inside skipped objects are not noted.
    const int c = peek();
    switch (c) {
      case '{':
        kind = Kind::Object;
        return object(depth + 1, [&](const std::string&) {
          Kind k{};
          return value(depth + 1, k);
        });
      case '[':
        kind = Kind::Array;
        return array(depth + 1, [&](std::size_t) {
          Kind k{};
          return value(depth + 1, k);
        });
      case '"': kind = Kind::String; advance(); return string(nullptr);
      case 't': kind = Kind::Boolean; return literal("true");
      case 'f': kind = Kind::Boolean; return literal("false");
      case 'n': kind = Kind::Null; return literal("null");
      default:
        // number sets the kind itself, as only the finished token tells an Integer from a Number.
        if (c == '-' || (c >= '0' && c <= '9')) return number(nullptr, kind);
        return fail(c < 0 ? "syntax error: unexpected end of input" : "syntax error: unexpected character");
    }
  }

  // At '{', which opens level `depth`; `member(key)` reads each value.
  template <class F>
  bool object(int depth, F&& member) {
    if (!open(depth)) return false;
    skip_ws();
    if (peek() == '}') {
      advance();
      return true;
    }
    // One buffer serves all keys of this object and is overwritten by the next, so a callback must
    // copy a key it wants to keep.
    std::string key;
    for (;;) {
      skip_ws();
      if (peek() != '"') return fail("syntax error: expected a member name");
      advance();
      key.clear();
      if (!string(&key)) return false;
      skip_ws();
      if (get() != ':') return fail("syntax error: expected ':'");
      skip_ws();
      if (!member(key)) return false;
      skip_ws();
      const int c = get();
      // After a comma the loop insists on another name, so a trailing comma as in {"a":1,} is a
      // fault.
      if (c == ',') continue;
      if (c == '}') return true;
      return fail("syntax error: expected ',' or '}'");
    }
  }

  // At '[', which opens level `depth`; `element(i)` reads each value.
  template <class F>
  bool array(int depth, F&& element) {
    if (!open(depth)) return false;
    skip_ws();
    // An empty array never calls `element`; a result of [] therefore keeps length 0.
    if (peek() == ']') {
      advance();
      return true;
    }
    // After a comma the element reader runs without another look for the bracket, so [1,] fails
    // there as an unexpected character.
    for (std::size_t i = 0;; ++i) {
      skip_ws();
      if (!element(i)) return false;
      skip_ws();
      const int c = get();
      if (c == ',') continue;
      if (c == ']') return true;
      return fail("syntax error: expected ',' or ']'");
    }
  }

  // Stores the raw JSON text, quotes and escapes included, so that it can be parsed again later.
  // Captures must not nest: there is a single cap_, and it is cleared at the end.
  bool capture(int depth, std::string& into) {
    into.clear();
    cap_ = &into;
    Kind k{};
    const bool ok = value(depth, k);
    cap_ = nullptr;
    return ok;
  }

  // --- the reply's members ---

  // The first member of the record met twice in one object is the fault. A
  // repeated `result` replaces the earlier one, and with it what was repeated
  // there, as the tree's list of repeats drops what lies in a replaced value.
  void note_repeat(bool& have, const std::string& key) {
    // With the members model, dim, dim, model the name kept is dim, whose repeat comes first.
    if (have && repeated_.empty()) repeated_ = key;
    have = true;
  }

  // The raw texts of model and dim may stay, since capture clears them before writing and decode
  // reads them only once they have been set again.
  void reset_result() {
    repeated_.clear();
    result_kind_ = Kind::Null;
    result_length_ = 0;
    have_model_ = have_dim_ = false;
    reset_embeddings();
    have_embeddings_ = false;
  }

  void reset_embeddings() {
    rows_.values.clear();
    // Vector i spans offsets[i] to offsets[i + 1], so the list starts with a 0. Vectors of 2 and 3
    // numbers give 0, 2, 5.
    rows_.offsets.assign(1, 0);
    embeddings_fault_.clear();
  }

  // `result` at level `depth` of its parent.
  bool result(int depth) {
    const int c = peek();
    if (c == '{') {
      result_kind_ = Kind::Object;
      return object(depth + 1, [&](const std::string& key) {
        if (key == "embeddings") {
          // The repeat is noted before the vectors are dropped; the later list replaces the
          // earlier one, though decode will refuse the record anyway.
          note_repeat(have_embeddings_, key);
          reset_embeddings();
          return embeddings(depth + 1);
        }
        if (key == "model") {
          note_repeat(have_model_, key);
          return capture(depth + 1, model_raw_);
        }
        if (key == "dim") {
          note_repeat(have_dim_, key);
          return capture(depth + 1, dim_raw_);
        }
        Kind k{};
        return value(depth + 1, k);
      });
    }
    if (c == '[') {
      result_kind_ = Kind::Array;
      return array(depth + 1, [&](std::size_t i) {
        // Elements after the third are still parsed and counted, so decode can name the actual
        // length.
        result_length_ = i + 1;
        if (i == 0) {
          have_embeddings_ = true;
          return embeddings(depth + 1);
        }
        if (i == 1) return capture(depth + 1, model_raw_);
        if (i == 2) return capture(depth + 1, dim_raw_);
        Kind k{};
        return value(depth + 1, k);
      });
    }
    // The kind alone is kept; decode turns it into the error.
    return value(depth, result_kind_);
  }

  bool embeddings(int depth) {
    // A wrong type is no syntax fault: the value is skipped, the message stored and true returned,
    // so parsing goes on and can still find broken JSON further along.
    if (peek() != '[') {
      Kind k{};
      if (!value(depth, k)) return false;
      embeddings_fault_ = "invalid type for `embeddings`: " + std::string(kind_name(k)) + ", expected an array";
      return true;
    }
    return array(depth + 1, [&](std::size_t i) {
      if (peek() != '[') {
        Kind k{};
        if (!value(depth + 1, k)) return false;
        // Only the first wrong type is reported; later ones must not overwrite it.
        if (embeddings_fault_.empty()) {
          embeddings_fault_ = "invalid type for `embeddings[" + std::to_string(i) + "]`: " +
                              std::string(kind_name(k)) + ", expected an array";
        }
        return true;
      }
      // The outer array opened depth + 1, so each vector opens depth + 2.
      return vector(depth + 2, i);
    });
  }

  // One vector at '[' (level `depth`), its numbers appended to the rows.
  bool vector(int depth, std::size_t i) {
    if (!open(depth)) return false;
    // Once a fault is stored the rows will not be returned, so later vectors are only checked for
    // syntax.
    bool keep = embeddings_fault_.empty();
    skip_ws();
    if (peek() != ']') {
      for (;;) {
        skip_ws();
        const int c = peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
          float f = 0;
          Kind k{};
          if (!number(&f, k)) return false;
          if (keep) rows_.values.push_back(f);
        } else {
          Kind k{};
          if (!value(depth, k)) return false;
          if (keep) {
            embeddings_fault_ = "invalid type in `embeddings[" + std::to_string(i) + "]`: " +
                                std::string(kind_name(k)) + ", expected a number";
            // Numbers of this vector already appended stay behind without an offset. That does no
            // harm, as decode returns the fault before it touches the rows.
            keep = false;
          }
        }
        skip_ws();
        const int d = get();
        if (d == ',') continue;
        if (d == ']') break;
        return fail("syntax error: expected ',' or ']'");
      }
    } else {
      advance();
    }
    // Closes the row. An empty vector repeats the last offset: [[],[1]] gives 0, 0, 1.
    if (keep) rows_.offsets.push_back(rows_.values.size());
    return true;
  }

  common::LineSource& src_;
  // Start, next unread byte and end of the current piece. All are null at first, and the equal
  // pointers make the first peek load a piece.
  const char* b_ = nullptr;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  bool eof_ = false;
  std::size_t before_ = 0;  // bytes of the pieces before this one
  std::size_t total_ = 0;
  common::Utf8Validator utf8_;
  std::size_t kept_limit_;
  std::string kept_;
  // Set only while capture runs; null means consumed bytes are not copied.
  std::string* cap_ = nullptr;
  std::string fault_;
  std::size_t fault_at_ = 0;

  bool top_object_ = false;
  // Empty means the member was absent, which is different from a member whose text is null.
  std::optional<std::string> id_raw_;
  std::optional<std::string> error_raw_;
  bool have_result_ = false;
  Kind result_kind_ = Kind::Null;
  std::size_t result_length_ = 0;
  bool have_embeddings_ = false, have_model_ = false, have_dim_ = false;
  std::string model_raw_, dim_raw_;
  std::string repeated_;
  std::string embeddings_fault_;
  EmbeddingRows rows_;
};

}  // namespace

// The outer error is a failed exchange; the inner one is a reply that belongs to this request but
// does not decode.
std::expected<EmbedDecoded, MlError> read_embed_reply(common::LineSource& line, std::uint64_t id,
                                                      std::size_t expected_values, std::size_t kept_bytes) {
  Reader reader(line, kept_bytes, expected_values);
  const bool parsed = reader.parse_line();
  reader.drain();
  // Comes before the syntax verdict, because ill-formed bytes may be what broke the parse.
  if (!reader.utf8_valid()) {
    return std::unexpected(MlError::io(common::IoError::other("stream did not contain valid UTF-8")));
  }
  if (!parsed) {
    if (reader.kept_whole()) {
      // A short broken line goes through the tree reader, whose message
      // names the fault as it always did.
      auto result = take_reply_result(reader.kept(), id);
      if (!result) return std::unexpected(std::move(result.error()));
      auto decoded = decode_embed_response(*result);
      if (!decoded) return EmbedDecoded(std::unexpected(std::move(decoded.error())));
      // If the tree reader accepts the line after all, its vectors are flattened into the same row
      // form and returned as a normal reply.
      return EmbedDecoded(EmbedReply{EmbeddingRows::from(decoded->embeddings), std::move(decoded->model)});
    }
    // The stored offset counts from zero and the message from one, so a fault at the very first
    // byte reads "at byte 1".
    return std::unexpected(MlError::protocol(
        "non-JSON response: " + reader.fault() + " at byte " + std::to_string(reader.fault_at() + 1) + " of " +
        std::to_string(reader.total()) + ": " + log::debug_quote(reader.kept()) + " (the first " +
        std::to_string(reader.kept().size()) + " bytes)"));
  }
  if (auto checked = reader.check_exchange(id); !checked) return std::unexpected(std::move(checked.error()));
  return reader.decode();
}

}  // namespace velmora::ml::internal
