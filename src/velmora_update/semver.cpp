/*
 * Parses, prints and orders semantic versions. parse_version cuts the text from the back, first
 * the build metadata, then the pre-release, and reads what remains as three numbers. An empty
 * identifier list in a Version means that the part is absent, and both the printing and the
 * ordering rely on this. is_newer_version joins the steps: it strips, parses and compares both
 * texts.
 */
#include "velmora_update/semver.hpp"

#include <algorithm>

namespace velmora::update {

namespace {

bool all_digits(std::string_view s) {
  // The empty string is not a number here; without that test all_of would accept it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// `what` only names the part in the error text.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (!all_digits(s)) return std::unexpected("invalid character in " + std::string(what) + " version number");
  // "0" passes and "01" does not.
  if (s.size() > 1 && s.front() == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is rearranged so that the test itself cannot overflow. With v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while for 6 the bound
    // drops to 1844674407370955160 and the value is refused.
    if (v > (UINT64_MAX - d) / 10)
      return std::unexpected("value of " + std::string(what) + " version number exceeds 64 bits");
    v = v * 10 + d;
  }
  return v;
}

// On success the list holds at least one identifier, because empty text is refused as an empty
// segment: "1.0.0-" is an error and not a release.
std::expected<std::vector<std::string>, std::string> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const char* what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
    if (!std::all_of(id.begin(), id.end(), ident_char))
      return std::unexpected(std::string("unexpected character in ") + what);
    // Build metadata may keep leading zeros, so "001" is valid there but not in a pre-release.
    if (pre && all_digits(id) && id.size() > 1 && id.front() == '0')
      return std::unexpected("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Digit strings by value without parsing them, so any length works.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Needs digits without leading zeros: then the longer string is the larger number ("10" above
  // "9"), and equal lengths compare the same as text and by value. parse_idents ensures this for
  // pre-releases, and compare_build strips the zeros first.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The operands are swapped on purpose: for 1.0.0 against 1.0.0-rc this compares 1 with 0 and
  // yields greater. Two releases compare 0 with 0, equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // a release ranks above a pre-release
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    // "2" is below "10" by value, and "10" is below "alpha" because a number ranks under text.
    std::strong_ordering c = na && nb ? compare_digits(a[i], b[i])
                             : na     ? std::strong_ordering::less
                             : nb     ? std::strong_ordering::greater
                                      : a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  // "alpha" against "alpha.1" compares 1 with 2, so the shorter list comes first.
  return a.size() <=> b.size();
}

// Needs no special case for an empty list: the loop is skipped and the size comparison puts it
// below any other.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      std::string_view sa = a[i], sb = b[i];
      // A string of zeros only gives npos, which min turns into the length, so "00" leaves an
      // empty rest and not an out-of-range substr.
      auto za = std::min(sa.find_first_not_of('0'), sa.size());
      auto zb = std::min(sb.find_first_not_of('0'), sb.size());
      c = compare_digits(sa.substr(za), sb.substr(zb));
      // Equal values are told apart by their count of leading zeros: "7" against "007" compares 0
      // with 2, so "7" comes first.
      if (c == 0) c = za <=> zb;
    } else if (na) {
      c = std::strong_ordering::less;
    } else if (nb) {
      c = std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  // "+" has to be cut before "-", since build metadata may contain dashes: "1.0.0+a-b" has the
  // build "a-b" and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_idents(rest.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-x-y" has the pre-release "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_idents(rest.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos)
    return std::unexpected("unexpected end of input while parsing minor version number");
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::unexpected("unexpected end of input while parsing patch version number");
  auto major = parse_number(rest.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  // For "1.20.3" the dots are at 1 and 4, so the length is 4 - 1 - 1 = 2 and the part is "20".
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string format_version(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += '.';
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

// The result is a view into the caller's text and lives no longer than that.
std::string_view strip_v_prefix(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
  auto cur = parse_version(strip_v_prefix(current));
  auto cand = parse_version(strip_v_prefix(candidate));
  // A text that does not parse never counts as an update, whichever side it is on.
  if (!cur || !cand) return false;
  return compare_versions(*cand, *cur) > 0;
}

}  // namespace velmora::update
