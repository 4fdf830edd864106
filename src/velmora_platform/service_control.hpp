#pragma once
// Service-manager interface: the dispatcher, the control handler
// registration and status reports, with the Windows values of their codes.
// The daemon's service entry is written against this interface, so it can be
// driven by a fake in tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

namespace service {
inline constexpr std::uint32_t kTypeOwnProcess = 0x10;

inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;

inline constexpr std::uint32_t kAcceptNone = 0x0;
inline constexpr std::uint32_t kAcceptStop = 0x1;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
}  // namespace service

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Entry point of a service; receives the service's start arguments.
using ServiceMain = std::function<void(std::vector<std::string> args)>;
// Control handler: (control code, event type, event data) -> status code.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* event_data)>;
// Names one registration of a control handler.
using StatusHandle = std::uint64_t;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Connects to the service manager and runs `main` for the service `name`
  // on a thread the manager starts; blocks until the service has ended.
  // Fails at once when the process was not started by a service manager.
  // The error text says which call failed.
  [[nodiscard]] virtual std::expected<void, std::string> start_dispatcher(std::string_view name, ServiceMain main) = 0;
  // Registers `handler` for `name`; controls arrive on the dispatcher's thread.
  [[nodiscard]] virtual std::expected<StatusHandle, std::string> register_control_handler(std::string_view name,
                                                                                          ControlHandler handler) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_status(StatusHandle handle, const ServiceStatus& status) = 0;
};

// This platform's service manager. No service manager ever hands a process
// to it, so every call fails as the dispatcher does for a process started
// from a console. Thread-safe.
[[nodiscard]] ServiceControl& system_service_control();

}  // namespace velmora::platform
