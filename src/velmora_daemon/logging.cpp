#include "velmora_daemon/logging.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::daemon {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(log::Level::Error);
  if (lower == "warn") return static_cast<int>(log::Level::Warn);
  if (lower == "info") return static_cast<int>(log::Level::Info);
  if (lower == "debug") return static_cast<int>(log::Level::Debug);
  if (lower == "trace") return static_cast<int>(log::Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  std::size_t start = 0;
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    auto item = trim_ascii(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_max_ = *level;
      } else if (valid_target(item)) {
        f.targets_.push_back({std::string(item), static_cast<int>(log::Level::Trace)});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim_ascii(item.substr(0, eq));
    auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.targets_.push_back({std::string(target), *level});
  }
  // Longest target first, so the first match is the most specific; among
  // equal targets the later directive wins (stable sort keeps order, so
  // reverse first).
  std::reverse(f.targets_.begin(), f.targets_.end());
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

LogFilter LogFilter::from_env() {
  auto v = platform::env_text(kLogFilterEnv);
  if (!v) return LogFilter{};
  return parse(*v).value_or(LogFilter{});
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  int max = default_max_;
  for (const auto& d : targets_) {
    if (target_matches(d.target, target)) {
      max = d.max_level;
      break;
    }
  }
  return static_cast<int>(level) <= max;
}

std::string format_log_line(const log::Record& r, bool colour) {
  std::string out;
  out.reserve(96 + r.message.size());
  auto level = log::level_name(r.level);
  std::string padded = std::string(5 - std::min<std::size_t>(5, level.size()), ' ') + std::string(level);
  if (colour) {
    out.append(kDim).append(format_time(r.time)).append(kReset).append(" ");
    out.append(level_colour(r.level)).append(padded).append(kReset).append(" ");
    out.append(kDim).append(r.target).append(":").append(kReset);
  } else {
    out.append(format_time(r.time)).append(" ").append(padded).append(" ").append(r.target).append(":");
  }
  out.append(" ").append(r.message);
  if (r.fields != nullptr) {
    for (const auto& f : *r.fields) {
      out.append(" ").append(f.name).append("=");
      out.append(f.render == log::Render::Debug ? log::debug_quote(f.value) : f.value);
    }
  }
  return out;
}

namespace {

// Writes the whole line. The console may share its file description with
// stdout (a terminal), which the MCP loop makes non-blocking: a full
// terminal then waits for room rather than losing the line. Other errors
// drop it, as the console is only a copy of the log.
void write_console(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

HostLogSink::HostLogSink(LogFilter filter, std::FILE* console, bool colour, std::shared_ptr<DailyLogFile> file)
    : filter_(std::move(filter)), console_(console), colour_(colour), file_(std::move(file)) {}

bool HostLogSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void HostLogSink::write(const log::Record& record) {
  if (!filter_.enabled(record.level, record.target)) return;
  std::string plain = format_log_line(record, false);
  if (console_ != nullptr) {
    std::string line = colour_ ? format_log_line(record, true) : plain;
    line += '\n';
    std::lock_guard lk(console_mu_);
    write_console(fileno(console_), line);
  }
  if (file_) file_->submit(std::move(plain), record.time);
}

std::optional<LogGuard> install_logging(const LoggingOptions& options) {
  std::shared_ptr<DailyLogFile> file;
  if (options.logs_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*options.logs_dir, ec);
    if (!ec) file = std::make_shared<DailyLogFile>(*options.logs_dir, options.clock);
  }
  log::set_sink(std::make_shared<HostLogSink>(options.filter, options.console, options.colour, file));
  if (!file) return std::nullopt;
  return LogGuard(std::move(file));
}

std::optional<LogGuard> init_logging(bool mcp) {
  LoggingOptions options;
  options.filter = LogFilter::from_env();
  options.console = mcp ? stderr : stdout;
  const char* no_color = std::getenv("NO_COLOR");
  options.colour = no_color == nullptr || no_color[0] == '\0';
  if (auto dir = paths::logs_dir()) options.logs_dir = *dir;
  return install_logging(options);
}

}  // namespace velmora::daemon
