#include "velmora_common/utf8.hpp"

#include <cstring>

namespace velmora::common {

namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// The end of the run of ASCII bytes that starts at `i`, eight at a time
// where it can: most text the daemon checks is ASCII.
std::size_t ascii_run_end(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// `s` with its well-formed sequences copied and each ill-formed stretch
// handed to `bad`, which appends its spelling of it and says how many
// bytes it took.
template <class Bad>
std::string rewrite_ill_formed(std::string_view s, Bad bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ascii = ascii_run_end(s, i);
    out.append(s, i, ascii - i);
    if ((i = ascii) >= s.size()) break;
    const auto step = decode_utf8(s, i);
    if (step.valid) {
      out.append(s, i, step.length);
      i += step.length;
    } else {
      i += bad(out, s, i, step);
    }
  }
  return out;
}

}  // namespace

std::optional<std::size_t> utf8_start_before(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end;
  for (int k = 0; k < 4 && i > 0; ++k) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      const auto step = decode_utf8(s, i);
      if (step.valid && i + step.length == end) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = ascii_run_end(s, 0); i < s.size(); i = ascii_run_end(s, i)) {
    const auto step = decode_utf8(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

void Utf8Validator::feed(std::string_view piece) noexcept {
  std::size_t i = 0;
  const std::size_t n = piece.size();
  while (ok_ && i < n) {
    if (need_ == 0) {
      i = ascii_run_end(piece, i);
      if (i >= n) break;
      const auto lead = utf8_internal::lead_of(static_cast<unsigned char>(piece[i++]));
      if (lead.follow < 0) {
        ok_ = false;
        break;
      }
      need_ = lead.follow, lo_ = lead.lo, hi_ = lead.hi;
    } else {
      const auto b = static_cast<unsigned char>(piece[i++]);
      if (b < lo_ || b > hi_) ok_ = false;
      lo_ = 0x80, hi_ = 0xBF;
      --need_;
    }
  }
}

std::string utf8_lossy(std::string_view s) {
  return rewrite_ill_formed(s, [](std::string& out, std::string_view, std::size_t, Utf8Step step) {
    out += kReplacementBytes;
    return step.length;
  });
}

std::string printable_utf8(std::string_view s) {
  return rewrite_ill_formed(s, [](std::string& out, std::string_view text, std::size_t i, Utf8Step) {
    // Byte by byte: the ones after a bad lead are judged afresh.
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(text[i]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return std::size_t{1};
  });
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto step = decode_utf8(text, begin);
    if (!step.valid || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto start = utf8_start_before(text, end);
    if (!start || *start < begin || !is_white_space(decode_utf8(text, *start).code_point)) break;
    end = *start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::common
