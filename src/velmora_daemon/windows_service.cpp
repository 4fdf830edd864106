/*
 * Runs the daemon as a service that reports running, blocks until it is told to stop, then reports
 * stopped. Control codes reach a handler that posts a reason to a queue shared with the waiting
 * thread, under one mutex and condition variable. The channel has to exist before the handler is
 * registered, and the handle from that registration is needed for both status reports.
 */
#include "velmora_daemon/windows_service.hpp"

#include <cstdio>

namespace velmora::daemon {

namespace svc = platform::service;

StopChannel::Sender::~Sender() {
  if (!s_) return;
  {
    // Changed under the lock so that a receiver between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
  }
  s_->cv.notify_all();
}

bool StopChannel::Sender::post(StopReason reason) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(reason);
  }
  s_->cv.notify_all();
  return true;
}

StopChannel::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver_alive = false;
}

std::optional<StopReason> StopChannel::Receiver::wait() {
  std::unique_lock lk(s_->mu);
  // Queued reasons come first: one posted before the sender went is still returned, and nullopt
  // means an empty queue with no sender left.
  s_->cv.wait(lk, [&] { return !s_->queue.empty() || !s_->sender_alive; });
  if (s_->queue.empty()) return std::nullopt;
  auto r = s_->queue.front();
  s_->queue.pop_front();
  return r;
}

std::pair<StopChannel::Sender, StopChannel::Receiver> StopChannel::make() {
  auto s = std::make_shared<Shared>();
  return {Sender(s), Receiver(s)};
}

platform::ServiceStatus service_running_status() {
  return {svc::kTypeOwnProcess, svc::kStateRunning, svc::kAcceptStop, 0, 0, 0, 0};
}

platform::ServiceStatus service_stopped_status() {
  return {svc::kTypeOwnProcess, svc::kStateStopped, svc::kAcceptNone, 0, 0, 0, 0};
}

std::uint32_t service_control_handler(std::uint32_t control, StopChannel::Sender& sender) {
  switch (control) {
    case svc::kControlStop:
      (void)sender.post(StopReason::Stop);  // a receiver that is gone changes nothing
      return svc::kNoError;
    case svc::kControlShutdown:
      (void)sender.post(StopReason::Shutdown);
      return svc::kNoError;
    // Answered with success but not queued, so an interrogation does not end the wait.
    case svc::kControlInterrogate:
      return svc::kNoError;
    default:
      return svc::kErrorCallNotImplemented;
  }
}

std::expected<void, std::string> run_service(platform::ServiceControl& control) {
  auto [sender, receiver] = StopChannel::make();
  // The handler's context owns the sending side; it lives as long as the
  // registration does.
  auto context = std::make_shared<StopChannel::Sender>(std::move(sender));
  auto handle = control.register_control_handler(
      kServiceName, [context](std::uint32_t code, std::uint32_t, void*) { return service_control_handler(code, *context); });
  // Leaves the sender to the handler alone. A reference kept here would hold sender_alive true,
  // and wait() could not end when the registration goes away.
  context.reset();
  if (!handle) return std::unexpected(handle.error());
  if (auto r = control.set_status(*handle, service_running_status()); !r) return std::unexpected(r.error());
  (void)receiver.wait();  // stop, shutdown or a vanished sender all end the wait
  if (auto r = control.set_status(*handle, service_stopped_status()); !r) return std::unexpected(r.error());
  return {};
}

void service_main(platform::ServiceControl& control, std::vector<std::string>) {
  // The service entry returns nothing, so a failure can only be told on stderr.
  if (auto r = run_service(control); !r) {
    std::string line = "velmora-daemon service_main error: " + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::expected<void, common::ErrorChain> start_service_dispatcher(platform::ServiceControl& control) {
  // The callback holds `control` by reference, so it must outlive the dispatcher's use of the
  // callback.
  auto r = control.start_dispatcher(kServiceName,
                                    [&control](std::vector<std::string> args) { service_main(control, std::move(args)); });
  if (!r) return std::unexpected(common::ErrorChain("service_dispatcher::start: " + r.error()));
  return {};
}

}  // namespace velmora::daemon
