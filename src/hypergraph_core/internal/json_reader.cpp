/*
 * Parses JSON text by recursive descent into an nlohmann::json value, or returns an error text
 * with its position. All the parsing methods share one cursor, p_, which moves only forward apart
 * from a single step back for error reporting. Each method starts with the cursor on the first
 * character of its construct and, on success, leaves it just past the last one. A false return
 * means that fail() has recorded the error, and it is passed straight up to run().
 */
#include "hypergraph_core/internal/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "velmora_common/utf8.hpp"

namespace hypergraph_core::internal {

namespace {

// Bounds the recursion, and with it the stack use. Only arrays and objects count: 128 nested
// containers are accepted and the 129th fails.
constexpr int kMaxDepth = 128;

// Holds pointers into the caller's text, which must outlive the reader, and is meant for a single
// run(), since neither the cursor nor the error is reset.
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::expected<nlohmann::json, std::string> run() {
    nlohmann::json v;
    skip_ws();
    if (!value(v, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  bool fail(std::string_view what) {
    if (error_.empty()) {
      int line = 1, column = 0;
      for (const char* q = begin_; q < p_ && q < end_; ++q) {
        if (*q == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      }
      error_ = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail("expected value");
    p_ += word.size();
    return true;
  }

  bool value(nlohmann::json& out, int depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      // The value is assigned before the word is checked, which does no harm because run()
      // discards the whole tree on failure.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool object(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;
    out = nlohmann::json::object();
    auto& obj = out.get_ref<nlohmann::json::object_t&>();
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      // A repeated key is parsed into the same slot: the later value wins.
      auto& slot = obj[std::move(key)];
      // Each branch of value() that succeeds assigns the slot anew, so nothing of an earlier value
      // remains: {"a":1,"a":{}} yields an empty object under "a".
      if (!value(slot, depth)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail("expected `,` or `}`");
      // After a comma the loop demands another key, so {"a":1,} fails with "key must be a string".
      ++p_;
      skip_ws();
    }
  }

  bool array(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;
    out = nlohmann::json::array();
    auto& arr = out.get_ref<nlohmann::json::array_t&>();
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The reference from emplace_back is used only until this element is parsed, because the
      // next emplace_back may reallocate the array.
      if (!value(arr.emplace_back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail("expected `,` or `]`");
      ++p_;
      skip_ws();
    }
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return fail("EOF while parsing a string");
    v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      char c = *p_;
      // 16 lies outside the range of a hex digit and marks any other character.
      std::uint32_t d = c >= '0' && c <= '9'   ? static_cast<std::uint32_t>(c - '0')
                        : c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
                        : c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                               : 16;
      if (d == 16) return fail("invalid escape");
      v = (v << 4) | d;
    }
    return true;
  }

  bool string(std::string& out) {
    // Callers have already seen the quote, so it is skipped without a check.
    ++p_;  // opening quote
    // Marks the start of bytes not yet copied. The unsigned cast in the loop below matters: where
    // char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be taken for
    // control characters.
    const char* run = p_;
    for (;;) {
      // Copy unescaped runs in one piece.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_) return fail("EOF while parsing a string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unexpected end of hex escape");
            p_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          velmora::common::append_utf8(out, cp);
          break;
        }
        default:
          // The switch has already stepped past the letter; going back makes the reported column
          // point at it.
          --p_;
          return fail("invalid escape");
      }
      // The next run starts after the escape, so its source characters are not copied as well.
      run = p_;
    }
  }

  bool number(nlohmann::json& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    // value() sends every character it does not recognise here, so without a minus sign the fault
    // is a missing value rather than a bad number.
    if (!digit()) return fail(negative ? "invalid number" : "expected value");
    // A leading zero must stand alone in the integer part: "0.5" passes and "05" fails.
    if (*p_ == '0') {
      ++p_;
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
    }
    // Integers that fit 64 bits stay exact, unsigned when non-negative and signed when negative.
    // Larger ones fall through to the double below: 18446744073709551615 stays an integer, and
    // 18446744073709551616 becomes a double.
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = u;
          return true;
        }
      } else {
        std::int64_t i = 0;
        auto r = std::from_chars(start, p_, i);
        // "-0" reads as the double -0.0, not as an integer.
        if (r.ec == std::errc() && r.ptr == p_ && i != 0) {
          out = i;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not a number JSON can carry.
      bool tiny = false;
      for (const char* q = start; q < p_; ++q)
        if (*q == 'e' || *q == 'E') tiny = q + 1 < p_ && q[1] == '-';
      if (!tiny) return fail("number out of range");
      // from_chars leaves d unmodified when the result is out of range, so the signed zero is
      // written explicitly: -1e-400 gives -0.0.
      out = negative ? -0.0 : 0.0;
      return true;
    }
    if (r.ec != std::errc() || r.ptr != p_) return fail("invalid number");
    out = d;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> read_json(std::string_view text) { return Reader(text).run(); }

}  // namespace hypergraph_core::internal
