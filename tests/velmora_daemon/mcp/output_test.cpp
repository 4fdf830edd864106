// The answers' queue: the loop's own answers go before the calls' answers
// not yet begun, a line begun is finished first, and the rest keep their
// order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "velmora_daemon/mcp/output.hpp"

namespace velmora::daemon::mcp {
namespace {

using Lane = OutputQueue::Lane;

// A pipe that takes at most one page before it is read.
class SmallPipe {
 public:
  SmallPipe() {
    if (::pipe2(fds_, O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    capacity_ = ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int in() const { return fds_[1]; }
  int capacity() const { return capacity_; }
  std::string drain() {
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fds_[2];
  int capacity_ = 0;
};

// The lines written, in order, writing until the queue is empty.
std::vector<std::string> write_out(OutputQueue& q, SmallPipe& pipe, std::string got = {}) {
  while (!q.empty()) {
    if (q.write_to(pipe.in()) < 0 && errno != EAGAIN) throw std::runtime_error("write");
    got += pipe.drain();
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  return lines;
}

TEST(OutputQueue, TheLoopsAnswersGoBeforeTheCallsNotBegunAndAfterTheLineBegun) {
  SmallPipe pipe;
  ASSERT_EQ(pipe.capacity(), 4096);
  const std::string big(6000, 'a');  // more than the pipe takes at once
  struct Case {
    const char* name;
    bool begin_first;  // the first call answer is part-written before the loop's answers come
  };
  for (const Case& c : {Case{"nothing written yet", false}, Case{"a call answer part-written", true}}) {
    SCOPED_TRACE(c.name);
    OutputQueue q;
    q.push(big);
    q.push("call 2");
    std::string got;
    if (c.begin_first) {
      ASSERT_EQ(q.write_to(pipe.in()), 4096);
      EXPECT_TRUE(q.started());
      got = pipe.drain();
    }
    q.push("ping 1", Lane::Loop);
    q.push("call 3");
    q.push("ping 2", Lane::Loop);
    EXPECT_EQ(q.bytes(), big.size() + 1 + 4 * 7);  // a line counts whole until it is out
    const auto lines = write_out(q, pipe, got);
    const std::vector<std::string> want =
        c.begin_first ? std::vector<std::string>{big, "ping 1", "ping 2", "call 2", "call 3"}
                      : std::vector<std::string>{"ping 1", "ping 2", big, "call 2", "call 3"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(q.bytes(), 0u);
  }
}

// A loop answer that is itself part-written stays first; later ones go
// after it, and after each other.
TEST(OutputQueue, ALoopAnswerPartWrittenIsFinishedBeforeTheNext) {
  SmallPipe pipe;
  ASSERT_EQ(pipe.capacity(), 4096);
  OutputQueue q;
  q.push("call 1");
  q.push(std::string(6000, 'b'), Lane::Loop);
  ASSERT_EQ(q.write_to(pipe.in()), 4096);
  std::string got = pipe.drain();
  q.push("ping 2", Lane::Loop);
  const auto lines = write_out(q, pipe, got);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(6000, 'b'), "ping 2", "call 1"}));
}

}  // namespace
}  // namespace velmora::daemon::mcp
