#include "velmora_common/log.hpp"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

struct Capture : Sink {
  Level max = Level::Info;
  std::vector<std::string> lines;
  bool enabled(Level l, std::string_view) const override { return l <= max; }
  void write(const Record& r) override {
    std::string s = std::string(level_name(r.level)) + " " + std::string(r.target) + ": " + std::string(r.message);
    for (const auto& f : *r.fields) s += " " + f.name + "=" + (f.render == Render::Debug ? debug_quote(f.value) : f.value);
    lines.push_back(s);
  }
};

TEST(Log, FilterIsCheckedBeforeFieldsAreBuilt) {
  auto cap = std::make_shared<Capture>();
  set_sink(cap);
  int built = 0;
  auto field = [&] { ++built; return num("n", 1); };
  VLOG_DEBUG("t", "hidden", field());
  VLOG_INFO("t", "shown", field(), path("p", "C:\\x"));
  VLOG_WARN("t", "bare");
  set_sink(nullptr);
  EXPECT_EQ(built, 1);
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_EQ(cap->lines[0], "INFO t: shown n=1 p=\"C:\\\\x\"");
  EXPECT_EQ(cap->lines[1], "WARN t: bare");
}

TEST(Log, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\td\n\x01"), "\"a\\\"b\\\\c\\td\\n\\u{1}\"");
}

}  // namespace
}  // namespace velmora::log
