#pragma once
// The panic report: when the process dies of an uncaught exception, a call
// to std::terminate, panic() or a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), a report goes to <logs>/panic-<pid>.log (replacing any
// earlier one) and to stderr before the previous handler ends the process:
//
//   velmora panic
//   version:   <version>
//   location:  <file:line:column, the fault address, or "unknown">
//   message:   <what(), the signal's name, or "unknown panic payload">
//   backtrace:
//   <one line per frame>
//
// The signal path uses only async-signal-safe calls; everything it needs is
// prepared when the hook is installed.
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora::daemon {

// Installs the terminate hook and the fatal-signal handlers, keeping the
// previous ones to hand over to. Call once, early, from the main thread;
// the logs directory is created only when a report is written.
void install_panic_hook(const std::filesystem::path& logs_dir, std::string_view version);

// Ends the process through the panic report with `message`, recording
// `where` as the location. Without an installed hook it only aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The report's lines up to and including "backtrace:\n".
[[nodiscard]] std::string panic_report_header(std::string_view version, std::string_view location,
                                              std::string_view message);

}  // namespace velmora::daemon
