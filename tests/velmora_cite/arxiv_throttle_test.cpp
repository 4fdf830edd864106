#include <gtest/gtest.h>

#include "velmora_cite/arxiv.hpp"

namespace velmora::cite {
namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

TEST(HostKey, AuthorityAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://export.arxiv.org", "export.arxiv.org"},
      {"http://User@Host:8080/api?x#y", "User@Host:8080"},
      {"host.example/path", "host.example"},
      {"https://h?q", "h"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(host_key(in), out);
  }
}

// A clock moved by the test and by every sleep, which it records.
struct FakeTime {
  Instant now{std::chrono::seconds(1000)};
  std::vector<milliseconds> sleeps;
  HostThrottle throttle{[this] { return now; },
                        [this](milliseconds d, std::stop_token) {
                          sleeps.push_back(d);
                          now += d;
                        }};
};

TEST(HostThrottle, SpacesStampsPerHost) {
  FakeTime t;
  const milliseconds interval(3100);
  t.throttle.wait("a", interval);  // first use: no wait
  t.throttle.wait("a", interval);  // at once again: the whole interval
  t.now += milliseconds(1000);
  t.throttle.wait("a", interval);  // stamp was taken after the sleep
  t.throttle.wait("b", interval);  // another host is independent
  t.throttle.wait("a", milliseconds(0));
  EXPECT_EQ(t.sleeps, (std::vector<milliseconds>{interval, milliseconds(2100)}));

  t.sleeps.clear();
  t.now -= milliseconds(10'000);  // a clock reading before the stamp waits the whole interval
  t.throttle.wait("a", interval);
  EXPECT_EQ(t.sleeps, (std::vector<milliseconds>{interval}));
}

TEST(HostThrottle, StoppedWaitLeavesTheStamp) {
  FakeTime t;
  t.throttle.wait("a", milliseconds(3000));
  std::stop_source stop;
  stop.request_stop();
  t.throttle.wait("a", milliseconds(3000), stop.get_token());
  EXPECT_TRUE(t.sleeps.empty());
  t.throttle.wait("a", milliseconds(3000));
  EXPECT_EQ(t.sleeps, (std::vector<milliseconds>{milliseconds(3000)}));
}

}  // namespace
}  // namespace velmora::cite
