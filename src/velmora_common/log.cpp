#include "velmora_common/log.hpp"

#include <cstdio>
#include <mutex>

namespace velmora::log {

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_has_sink{false};
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

std::shared_ptr<Sink> current_sink() {
  if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(g_mu);
  return g_sink;
}

bool enabled(Level level, std::string_view target) {
  auto s = current_sink();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto s = current_sink();
  if (!s) return;
  Record r{level, target, message, std::chrono::system_clock::now(), &fields};
  s->write(r);
}

Field disp(std::string name, std::string_view value) { return {std::move(name), std::string(value), Render::Display}; }
Field dbg(std::string name, std::string_view value) { return {std::move(name), std::string(value), Render::Debug}; }
Field path(std::string name, const std::filesystem::path& p) { return {std::move(name), p.string(), Render::Debug}; }
Field num(std::string name, std::int64_t v) { return {std::move(name), std::to_string(v), Render::Number}; }
Field num(std::string name, std::uint64_t v) { return {std::move(name), std::to_string(v), Render::Number}; }
Field num(std::string name, int v) { return {std::move(name), std::to_string(v), Render::Number}; }
Field num(std::string name, unsigned v) { return {std::move(name), std::to_string(v), Render::Number}; }
Field num(std::string name, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return {std::move(name), buf, Render::Number};
}
Field boolean(std::string name, bool v) { return {std::move(name), v ? "true" : "false", Render::Display}; }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace velmora::log
