#pragma once
// The host's log sink: a level filter, a console writer and the daily log
// file, installed once as the process-wide sink of velmora_common/log.hpp.
//
// Filter (environment variable VELMORA_LOG): comma-separated directives,
// each `level` (the level for every target) or `target=level` (that target
// and the targets below it, `target::...`); a bare `target` enables all its
// levels. Levels: off, error, warn, info, debug, trace, in any letter case.
// The most specific target wins; targets no directive names use the bare
// level, "info" when none is given. An unset, non-UTF-8 or malformed value
// means "info".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/log.hpp"
#include "velmora_common/time.hpp"
#include "velmora_daemon/log_file.hpp"

namespace velmora::daemon {

inline constexpr const char* kLogFilterEnv = "VELMORA_LOG";

class LogFilter {
 public:
  // "info" for every target.
  LogFilter() = default;
  // Absent when any directive is malformed.
  [[nodiscard]] static std::optional<LogFilter> parse(std::string_view directives);
  // VELMORA_LOG by the rules above.
  [[nodiscard]] static LogFilter from_env();

  [[nodiscard]] bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max_level;  // 0 = off, else the Level value of the least severe shown
  };
  int default_max_ = static_cast<int>(log::Level::Info);
  std::vector<Directive> targets_;
};

// One log line without its line feed: UTC time stamp with microseconds, the
// level padded to five characters, "target:", the message, then each field
// as name=value (numbers and display values bare, debug values quoted).
// With `colour`, ANSI sequences mark the time stamp, level and target.
[[nodiscard]] std::string format_log_line(const log::Record& record, bool colour);

// Filter, console and file as one sink. Thread-safe.
//
// Console lines go through a bounded queue to a thread of their own, so no
// thread that logs waits for the console (an MCP client may leave stderr
// unread). Lines that find the queue full are dropped and counted; once the
// console takes lines again one line says how many it missed. The file gets
// every line whatever the console does.
class HostLogSink final : public log::Sink {
 public:
  static constexpr std::size_t kConsoleQueueBytes = std::size_t{1} << 20;

  HostLogSink(LogFilter filter, std::FILE* console, bool colour, std::shared_ptr<DailyLogFile> file,
              std::size_t console_queue_bytes = kConsoleQueueBytes);
  // Lets the console thread write out what is queued, waiting as
  // flush_console() does.
  ~HostLogSink() override;
  HostLogSink(const HostLogSink&) = delete;
  HostLogSink& operator=(const HostLogSink&) = delete;

  [[nodiscard]] bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Record& record) override;
  // Waits until the console lines queued so far are written, giving up once
  // the console takes nothing for a second.
  void flush_console();

  struct Console;

 private:
  LogFilter filter_;
  std::shared_ptr<Console> console_;  // none without a console
  std::shared_ptr<DailyLogFile> file_;
};

// Keeps the file writer alive; on destruction the writer writes out what is
// queued and stops (waiting a bounded time). Move-only.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<DailyLogFile> file) : file_(std::move(file)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard() {
    if (file_) file_->stop();
  }

 private:
  std::shared_ptr<DailyLogFile> file_;
};

struct LoggingOptions {
  LogFilter filter;
  std::FILE* console = stdout;
  bool colour = true;
  // No file when absent or when the directory cannot be created.
  std::optional<std::filesystem::path> logs_dir;
  std::shared_ptr<const common::Clock> clock = std::make_shared<common::SystemClock>();
};

// Installs the host sink process-wide. Returns the guard of the file writer,
// or nothing when no file is written (silently: logging then goes to the
// console only).
[[nodiscard]] std::optional<LogGuard> install_logging(const LoggingOptions& options);

// flush_console() of the installed host sink, if there is one.
void flush_console();

// install_logging from the environment: VELMORA_LOG, the console on stderr
// when `mcp` is set and stdout otherwise, colours unless NO_COLOR is
// non-empty, the file in logs_dir().
[[nodiscard]] std::optional<LogGuard> init_logging(bool mcp);

}  // namespace velmora::daemon
