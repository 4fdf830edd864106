#pragma once
// The service entry run for `--service`: connect to the service manager,
// report running, wait for stop or shutdown, report stopped. It does none of
// the daemon's work: no logging, no engine, no tasks.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/error_chain.hpp"
#include "velmora_platform/service_control.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kServiceName = "velmora-daemon";

enum class StopReason { Stop, Shutdown };

// Unbounded one-way channel from the control handler to service_main.
// Posting never blocks. Thread-safe.
class StopChannel {
  struct Shared;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    // Dropping the sender ends a wait that has nothing to receive.
    ~Sender();
    // False when the receiving side is gone (the message is dropped).
    bool post(StopReason reason);

   private:
    std::shared_ptr<Shared> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver();
    // Waits without a time limit; absent when the sender is gone and nothing
    // is queued.
    [[nodiscard]] std::optional<StopReason> wait();

   private:
    std::shared_ptr<Shared> s_;
  };
  [[nodiscard]] static std::pair<Sender, Receiver> make();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StopReason> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
  };
};

// The status reports of the service.
[[nodiscard]] platform::ServiceStatus service_running_status();
[[nodiscard]] platform::ServiceStatus service_stopped_status();

// Answers one control code: stop (1) and shutdown (5) post on the channel,
// interrogate (4) does nothing; all three answer 0 (no error). Every other
// code answers 120 (call not implemented).
[[nodiscard]] std::uint32_t service_control_handler(std::uint32_t control, StopChannel::Sender& sender);

// service_main's steps; the error text says which step failed. No stopped
// status is reported after a failed registration or running report.
[[nodiscard]] std::expected<void, std::string> run_service(platform::ServiceControl& control);

// The entry the service manager calls on a thread of its own: run_service,
// with a failure written to stderr as "velmora-daemon service_main error: ...".
// The start arguments are not used.
void service_main(platform::ServiceControl& control, std::vector<std::string> args);

// Runs the dispatcher for "velmora-daemon" until the service has ended; the
// error is "service_dispatcher::start: ..." (at once when the process was not
// started by a service manager).
[[nodiscard]] std::expected<void, common::ErrorChain> start_service_dispatcher(
    platform::ServiceControl& control = platform::system_service_control());

}  // namespace velmora::daemon
