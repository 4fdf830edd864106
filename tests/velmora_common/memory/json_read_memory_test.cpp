// What reading a JSON text takes in memory, counted by replacing the
// allocator: never more than check_json_bounds reckons, whatever the shape of
// the text; and with a budget, a text past it is refused having built
// nothing.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/repeat_text.hpp"
#include "velmora_common/json_read.hpp"

namespace {

// Bytes the allocator has given out, as glibc counts them (the usable size
// and the chunk's header), and the most at once since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  const std::size_t now = g_live += malloc_usable_size(p) + sizeof(std::size_t);
  for (std::size_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
}

void count_out(void* p) {
  if (p) g_live -= malloc_usable_size(p) + sizeof(std::size_t);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// GCC takes the free() below for a mismatch with operator new; this file's
// operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  count_out(p);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace velmora::common {
namespace {

using test_support::repeat;

// The most a reading of `text` has held at once, its value's freeing
// included.
std::size_t peak_of_reading(const std::string& text, const JsonReadOptions& options) {
  const std::size_t before = g_live;
  g_peak = before;
  { auto read = read_json_as<nlohmann::json>(text, options); }
  return g_peak - before;
}

std::string filled(const std::string& part, std::size_t size) {
  std::string text = "[" + part;
  while (text.size() < size) text += "," + part;
  return text + "]";
}

std::string nested(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
std::string nested_objects(std::size_t depth) { return repeat("{\"a\":", depth) + "0" + repeat("}", depth); }

TEST(ReadJsonMemory, NeverTakesMoreThanTheEstimate) {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  // mmap'd blocks round up to pages the count does not see coming.
  constexpr std::size_t kPages = std::size_t{64} << 10;
  std::string members = "{";
  for (int i = 0; members.size() < kSize; ++i) members += "\"k" + std::to_string(i) + "\":0,";
  members += "\"z\":0}";
  std::string long_names = "{";
  for (int i = 0; long_names.size() < kSize; ++i) long_names += "\"a_member_with_a_long_name_" + std::to_string(i) + "\":\"v\",";
  long_names += "\"z\":0}";
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"tiny elements", filled("0", kSize)},
      {"empty arrays", filled("[]", kSize)},
      {"empty objects", filled("{}", kSize)},
      {"one-letter strings", filled("\"a\"", kSize)},
      {"arrays nested 120 deep", filled(nested(120), kSize)},
      {"objects nested 120 deep", filled(nested_objects(120), kSize)},
      {"arrays nested to the limit", nested(kMaxNestingDepth)},
      {"a long string", "[\"" + std::string(kSize, 'x') + "\"]"},
      {"a long name", "{\"" + std::string(kSize, 'n') + "\":[[1]]}"},
      {"strings of 16 bytes", filled("\"0123456789abcdef\"", kSize)},
      {"escaped strings", filled("\"\\u00e9\\n\\\"x\"", kSize)},
      {"numbers", filled("-0.123456789e-5", kSize)},
      {"members", members},
      {"members with long names", long_names},
      {"repeated members", "{" + repeat("\"a\":0,", kSize / 6) + "\"a\":0}"},
      {"repeats in many objects", filled("{\"a\":0,\"a\":0}", kSize)},
      {"a small request", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{}}})"},
  };
  for (const auto& r : rows) {
    for (auto mode : {JsonDuplicates::LastWins, JsonDuplicates::Record}) {
      SCOPED_TRACE(std::string(r.name) + (mode == JsonDuplicates::Record ? ", repeats noted" : ""));
      auto estimate = check_json_bounds(r.text);
      ASSERT_TRUE(estimate) << estimate.error();
      EXPECT_LE(peak_of_reading(r.text, {.duplicates = mode}), *estimate + kPages);
    }
  }
}

// With the request lines' budget (16 bytes a byte, 1 MiB more), what the
// reader takes it reads within the budget; what it refuses builds nothing.
TEST(ReadJsonMemory, ABudgetHoldsForEveryText) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  const JsonReadOptions budget{.duplicates = JsonDuplicates::Record,
                               .memory_per_byte = 16,
                               .memory_floor = std::size_t{1} << 20};
  const struct {
    const char* name;
    std::string text;
    bool read;
  } rows[] = {
      {"tiny elements", filled("0", kSize), false},
      {"arrays nested 120 deep", filled(nested(120), kSize), false},
      {"objects nested 120 deep", filled(nested_objects(120), kSize), false},
      {"a long string", "[\"" + std::string(kSize, 'x') + "\"]", true},
      {"identifiers", filled("\"01HX2Y3Z4A5B6C7D8E9F0G1H2J\"", kSize), true},
      {"members", filled("{\"key\":\"a value of some length\",\"n\":12}", kSize), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t peak = peak_of_reading(r.text, budget);
    EXPECT_EQ(read_json_as<nlohmann::json>(r.text, budget).has_value(), r.read);
    if (r.read) {
      EXPECT_LE(peak, 16 * r.text.size() + budget.memory_floor);
    } else {
      EXPECT_LT(peak, std::size_t{64} << 10) << "a refused text was built";
    }
  }
}

}  // namespace
}  // namespace velmora::common
