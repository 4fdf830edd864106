/*
 * Supplies the service control used where no service manager exists. Each call fails at once with
 * text naming the step that failed and the same shared reason, and neither the entry point nor the
 * control handler passed in is ever run or kept.
 */
#include "velmora_platform/service_control.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kNotAService = "the process was not started by a service control manager";

class ConsoleServiceControl final : public ServiceControl {
 public:
  std::expected<void, std::string> start_dispatcher(std::string_view, ServiceMain) override {
    return std::unexpected("could not connect to the service controller: " + std::string(kNotAService));
  }
  std::expected<StatusHandle, std::string> register_control_handler(std::string_view, ControlHandler) override {
    return std::unexpected("could not register the service control handler: " + std::string(kNotAService));
  }
  std::expected<void, std::string> set_status(StatusHandle, const ServiceStatus&) override {
    return std::unexpected("could not report the service status: " + std::string(kNotAService));
  }
};

}  // namespace

ServiceControl& system_service_control() {
  // Built on the first call, which C++ makes thread-safe; callers share this one stateless object.
  static ConsoleServiceControl control;
  return control;
}

}  // namespace velmora::platform
