/*
 * Exercises the Windows service entry and its control handler against an in-memory service
 * manager, so the tests need no real one. The service registers its handler with the fake and
 * reports its status there, while a second test thread sends controls through that handler. A stop
 * or shutdown control posts a reason into a stop channel, and the service then makes its final
 * report and returns. The fake's mutex guards the handler and the recorded reports, which both
 * threads use.
 */
#include "velmora_daemon/windows_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::daemon {
namespace {

using platform::ServiceStatus;

// A service manager that runs service_main on a thread of its own, keeps the
// registered handler so the test can send controls, and records reports.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  bool fail_register = false;
  int fail_status_call = -1;  // index of the set_status call that fails

  std::expected<void, std::string> start_dispatcher(std::string_view name, platform::ServiceMain main) override {
    dispatched_name = std::string(name);
    // Capturing `main` by reference holds because the thread is joined before this function
    // returns. The join also makes the call block until the service has ended.
    std::thread t([&] { main({"velmora-daemon", "ignored"}); });
    t.join();
    return {};
  }
  std::expected<platform::StatusHandle, std::string> register_control_handler(std::string_view name,
                                                                              platform::ControlHandler h) override {
    std::lock_guard lk(mu_);
    registered_name = std::string(name);
    if (fail_register) return std::unexpected("registration refused");
    handler_ = std::move(h);
    return 7;
  }
  std::expected<void, std::string> set_status(platform::StatusHandle handle, const ServiceStatus& s) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(handle, 7u);
    // Counts every call, refused ones included, so `fail_status_call = 0` refuses the first
    // report. A refused report is not recorded.
    int index = calls_++;
    if (index == fail_status_call) return std::unexpected("status refused");
    statuses_.push_back(s);
    cv_.notify_all();
    return {};
  }

  // Waits for the running report, then delivers `control` as the dispatcher
  // thread would.
  std::uint32_t send(std::uint32_t control) {
    std::unique_lock lk(mu_);
    // Blocks for good if no report is ever accepted, so call this only where the service gets as
    // far as running.
    cv_.wait(lk, [&] { return !statuses_.empty(); });
    // Copied so that the handler runs without `mu_`, which `set_status` takes and which is not
    // recursive.
    auto h = handler_;
    lk.unlock();
    return h(control, 0, nullptr);
  }
  std::vector<ServiceStatus> statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }

  std::string dispatched_name, registered_name;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  platform::ControlHandler handler_;
  std::vector<ServiceStatus> statuses_;
  int calls_ = 0;
};

TEST(ServiceControlHandler, AnswersByControlCode) {
  struct Row {
    std::uint32_t control;
    std::uint32_t answer;
    std::optional<StopReason> posted;
  };
  // Only 1 and 5 post a reason. 4 is answered with 0 but posts nothing, and every other code here
  // gets 120.
  const Row rows[] = {
      {1, 0, StopReason::Stop}, {5, 0, StopReason::Shutdown}, {4, 0, std::nullopt},
      {2, 120, std::nullopt},   {3, 120, std::nullopt},       {6, 120, std::nullopt},
      {7, 120, std::nullopt},   {10, 120, std::nullopt},      {11, 120, std::nullopt},
      {15, 120, std::nullopt},  {16, 120, std::nullopt},      {32, 120, std::nullopt},
      {128, 120, std::nullopt}, {255, 120, std::nullopt},     {0, 120, std::nullopt},
      {9999, 120, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.control);
    auto [sender, receiver] = StopChannel::make();
    EXPECT_EQ(service_control_handler(row.control, sender), row.answer);
    { auto gone = std::move(sender); }  // so wait() returns when nothing was posted
    EXPECT_EQ(receiver.wait(), row.posted);
  }
}

TEST(ServiceControlHandler, StopAfterTheWaitEndedStillAnswersZero) {
  auto [sender, receiver] = StopChannel::make();
  { auto gone = std::move(receiver); }
  // With the receiver gone the post fails, yet the handler's answer does not depend on that.
  EXPECT_EQ(service_control_handler(1, sender), 0u);
  EXPECT_FALSE(sender.post(StopReason::Stop));
}

TEST(ServiceEntry, ReportsRunningThenStoppedOnStop) {
  FakeServiceControl scm;
  std::thread manager([&] {
    EXPECT_EQ(scm.send(2), 120u);  // pause: refused, the service keeps running
    EXPECT_EQ(scm.send(4), 0u);    // interrogate
    // Still the running report alone: neither control added one, and the stop has not been sent
    // yet.
    EXPECT_EQ(scm.statuses().size(), 1u);
    EXPECT_EQ(scm.send(1), 0u);
  });
  // Returns only once the service has stopped, so the thread that sends the stop must already be
  // started.
  auto r = start_service_dispatcher(scm);
  manager.join();
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(scm.dispatched_name, "velmora-daemon");
  EXPECT_EQ(scm.registered_name, "velmora-daemon");
  auto statuses = scm.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (ServiceStatus{0x10, 4, 0x1, 0, 0, 0, 0}));
  EXPECT_EQ(statuses[1], (ServiceStatus{0x10, 1, 0x0, 0, 0, 0, 0}));
}

TEST(ServiceEntry, ShutdownAlsoStops) {
  FakeServiceControl scm;
  std::thread manager([&] { EXPECT_EQ(scm.send(5), 0u); });
  EXPECT_TRUE(run_service(scm).has_value());
  manager.join();
  EXPECT_EQ(scm.statuses().size(), 2u);
}

TEST(ServiceEntry, FailedStepsEndWithoutFurtherReports) {
  {
    FakeServiceControl scm;
    scm.fail_register = true;
    auto r = run_service(scm);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "registration refused");
    EXPECT_TRUE(scm.statuses().empty());
  }
  {
    FakeServiceControl scm;
    scm.fail_status_call = 0;  // the running report
    auto r = run_service(scm);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "status refused");
    // Only call 0 is refused, so a later stopped report would have been recorded here.
    EXPECT_TRUE(scm.statuses().empty());
  }
}

TEST(ServiceEntry, ConsoleStartFailsAtOnce) {
  auto r = start_service_dispatcher();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("service_dispatcher::start: ")) << r.error().message();
}

}  // namespace
}  // namespace velmora::daemon
