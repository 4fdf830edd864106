/*
 * Writes a float as plain decimal text by taking the shortest scientific form and moving its
 * decimal point.
 */
#include "velmora_retrieval/internal/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velmora::retrieval::internal {

std::string display_f32(float v) {
  // Non-finite values leave early because their text has no exponent to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back as `v`.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Negative zero keeps its sign and becomes "-0".
  if (digits == "0") return out + "0";
  // digits d0 d1 d2 ... mean d0.d1d2... x 10^exp
  int point = exp + 1;  // digits before the decimal point
  // For 1e-07, point is -6: six zeros, then the digit, give "0.0000001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For 1.25e+01, digits "125" split at point 2 give "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace velmora::retrieval::internal
