#include "velmora_daemon/logging.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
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
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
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
    auto item =
        trim_ascii(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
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

constexpr std::string_view kDroppedMessage = "console lines dropped: the console did not take them";
constexpr auto kNoProgressLimit = std::chrono::seconds(1);

// Writes all of `text`. The console may share its file description with
// stdout (a terminal), which the MCP loop makes non-blocking: a full
// terminal is then waited for with poll, a second at a time so a stopping
// writer can give up. Other errors drop the text, as the console is only a
// copy of the log.
void write_console(int fd, std::string_view text, const std::atomic<bool>& stopping) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stopping) return;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

// Shared by the sink and its writer thread, so a writer held in a write
// that outlives the sink still has its state.
struct HostLogSink::Console {
  struct Entry {
    std::string text;       // with its line feed
    std::uint64_t gap = 0;  // lines dropped just before this one
  };

  Console(int fd, bool colour, std::size_t capacity) : fd(fd), colour(colour), capacity(capacity) {}

  const int fd;
  const bool colour;
  const std::size_t capacity;  // bytes queued at most
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable wake;      // the writer: lines queued, or stopping
  std::condition_variable progress;  // flushers: lines written
  std::deque<Entry> entries;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // since the last line queued
  std::uint64_t queued = 0;   // lines queued so far
  std::uint64_t written = 0;  // of those, lines the writer is done with
  bool running = false;       // a writer thread exists

  // Never waits for the console; false when the line was dropped.
  bool submit(std::string text) {
    bool was_empty = false;
    {
      std::lock_guard lk(mu);
      if (bytes + text.size() > capacity) {
        ++dropped;
        return false;
      }
      bytes += text.size();
      was_empty = entries.empty();
      entries.push_back(Entry{std::move(text), std::exchange(dropped, 0)});
      ++queued;
    }
    if (was_empty) wake.notify_one();
    return true;
  }

  [[nodiscard]] std::string notice(std::uint64_t lines) const {
    std::vector<log::Field> fields{log::num("lines", lines)};
    const log::Record r{log::Level::Warn, "velmora_daemon", kDroppedMessage, std::chrono::system_clock::now(), &fields};
    return format_log_line(r, colour) + "\n";
  }

  void run() {
    try {
      serve();
    } catch (...) {
      // Out of memory, say: console lines are lost from here, the process
      // and the file log go on, and nobody waits for this writer.
    }
    std::lock_guard lk(mu);
    running = false;
    progress.notify_all();
  }

  void serve() {
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return stopping || !entries.empty() || dropped > 0; });
      if (entries.empty() && dropped == 0) break;  // stopping, all written
      std::deque<Entry> batch;
      batch.swap(entries);
      bytes = 0;
      const std::uint64_t trailing = std::exchange(dropped, 0);
      lk.unlock();
      std::string text;
      for (auto& e : batch) {
        if (e.gap > 0) text += notice(e.gap);
        text += e.text;
      }
      // Told at once when the console took the lines before them: the
      // writer is past its last wait.
      if (trailing > 0) text += notice(trailing);
      write_console(fd, text, stopping);
      lk.lock();
      written += batch.size();
      progress.notify_all();
    }
    running = false;
    progress.notify_all();
  }

  // Until `pred` holds, or the writer makes no progress for a second.
  template <class Pred>
  void wait_for_writer(Pred pred) {
    std::unique_lock lk(mu);
    for (;;) {
      if (pred() || !running) return;
      const std::uint64_t before = written;
      if (!progress.wait_for(lk, kNoProgressLimit, pred) && written == before) return;
    }
  }

  void flush() {
    std::unique_lock lk(mu);
    const std::uint64_t target = queued;
    lk.unlock();
    wait_for_writer([&] { return written >= target; });
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    wake.notify_all();
    wait_for_writer([&] { return !running; });
  }
};

HostLogSink::HostLogSink(LogFilter filter, std::FILE* console, bool colour, std::shared_ptr<DailyLogFile> file,
                         std::size_t console_queue_bytes)
    : filter_(std::move(filter)), file_(std::move(file)) {
  if (console == nullptr) return;
  console_ = std::make_shared<Console>(fileno(console), colour, console_queue_bytes);
  console_->running = true;
  try {
    std::thread([c = console_] { c->run(); }).detach();
  } catch (const std::system_error&) {
    console_.reset();  // no thread: console lines are lost, the file still logs
  }
}

HostLogSink::~HostLogSink() {
  if (console_) console_->stop();
}

bool HostLogSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void HostLogSink::write(const log::Record& record) {
  if (!filter_.enabled(record.level, record.target)) return;
  std::string plain = format_log_line(record, false);
  if (console_) {
    std::string line = console_->colour ? format_log_line(record, true) : plain;
    line += '\n';
    (void)console_->submit(std::move(line));
  }
  if (file_) file_->submit(std::move(plain), record.time);
}

void HostLogSink::flush_console() {
  if (console_) console_->flush();
}

void flush_console() {
  if (auto sink = std::dynamic_pointer_cast<HostLogSink>(log::current_sink())) sink->flush_console();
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
