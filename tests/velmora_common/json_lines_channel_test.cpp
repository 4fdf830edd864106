#include "velmora_common/json_lines_channel.hpp"

#include <gtest/gtest.h>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationShort, UsesTheLargestUnitReached) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Row rows[] = {
      {60s, "60s"},         {240s, "240s"},    {1500ms, "1.5s"},         {1000001us, "1.000001s"},
      {250ms, "250ms"},     {1ms, "1ms"},      {1500us, "1.5ms"},        {12us, "12\xC2\xB5s"},
      {7ns, "7ns"},         {0ns, "0ns"},      {1ns + 1s, "1.000000001s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(format_duration_short(r.d), r.text);
  }
}

}  // namespace
}  // namespace velmora::common
