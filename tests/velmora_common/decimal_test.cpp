// The one reader of unsigned decimal texts.
#include "velmora_common/decimal.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

// A single leading plus and leading zeros are accepted; a sign alone, a minus, a space on either
// side or a non-ASCII digit refuses the whole text.
TEST(DecimalTest, ParseU64) {
  struct Case {
    const char* text;
    // UINT64_MAX plus one must give nullopt, not wrap to 0; both overflow rows have 20 digits like
    // the maximum.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_u64(c.text), c.want);
  }
}

}  // namespace
}  // namespace velmora::common
