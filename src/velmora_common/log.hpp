#pragma once
// Process-wide structured logging facade. Components log through these calls;
// the host installs the sink (console + daily file) at start-up. Until then,
// and in tests that install nothing, events go nowhere. Thread-safe.
//
//   VLOG_WARN("velmora_rag", "skipping unreadable unit", log::num("id", id),
//             log::path("file", p), log::disp("error", e.message()));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// How a field value is rendered: numbers bare, display values as plain text,
// debug values quoted with escapes (paths are logged this way).
enum class Render : std::uint8_t { Number, Display, Debug };

struct Field {
  std::string name;
  std::string value;
  Render render = Render::Display;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  const std::vector<Field>* fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // True when an event of `level` for `target` would be written; checked
  // before fields are formatted.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr removes it).
void set_sink(std::shared_ptr<Sink> sink);
[[nodiscard]] std::shared_ptr<Sink> current_sink();
[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// Field helpers.
[[nodiscard]] Field disp(std::string name, std::string_view value);
[[nodiscard]] Field dbg(std::string name, std::string_view value);
[[nodiscard]] Field path(std::string name, const std::filesystem::path& p);
[[nodiscard]] Field num(std::string name, std::int64_t v);
[[nodiscard]] Field num(std::string name, std::uint64_t v);
[[nodiscard]] Field num(std::string name, int v);
[[nodiscard]] Field num(std::string name, unsigned v);
[[nodiscard]] Field num(std::string name, double v);
[[nodiscard]] Field boolean(std::string name, bool v);

// Debug quoting: the value between double quotes, with \" \\ \t \r \n \0,
// and \u{hex} for the other C0 controls, DEL, the C1 controls and U+2028 and
// U+2029, so a quoted value never breaks its log line. Bytes that are not
// UTF-8 are copied as they are.
[[nodiscard]] std::string debug_quote(std::string_view s);

[[nodiscard]] std::string_view level_name(Level level);  // "ERROR", "WARN", ...

}  // namespace velmora::log

#define VELMORA_LOG_AT(lvl, target, message, ...)                                              \
  do {                                                                                         \
    if (::velmora::log::enabled(lvl, target))                                                  \
      ::velmora::log::emit(lvl, target, message, std::vector<::velmora::log::Field>{__VA_ARGS__}); \
  } while (0)
#define VLOG_ERROR(target, message, ...) VELMORA_LOG_AT(::velmora::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VELMORA_LOG_AT(::velmora::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VELMORA_LOG_AT(::velmora::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VELMORA_LOG_AT(::velmora::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) VELMORA_LOG_AT(::velmora::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
