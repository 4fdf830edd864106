/*
 * Routes log events to one replaceable sink and turns values into text fields. The sink pointer is
 * shared state under a mutex, with an atomic flag beside it so that callers skip the lock when no
 * sink is installed. Each event takes its own reference to the sink and calls it outside the lock,
 * so a sink replaced midway stays alive until that call returns. Field helpers store text at once
 * and only mark how it is to be rendered; the quoting itself is done by a separate function.
 */
#include "velmora_common/log.hpp"

#include <cstdio>
#include <mutex>

#include "velmora_common/utf8.hpp"

namespace velmora::log {

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_has_sink{false};
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
  // Stored under the same lock as the pointer, so the flag and the pointer cannot end up
  // disagreeing when two threads install sinks.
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
  // The record borrows the caller's text and this call's own field vector, so a sink that works
  // later must copy what it needs before write() returns. The level is not checked here; the
  // logging macros ask enabled() first.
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
  // Seventeen significant digits bring any double back exactly, at the price of 0.1 showing as
  // 0.10000000000000001. The longest result, with sign and three-digit exponent, is 24 characters
  // and fits the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return {std::move(name), buf, Render::Number};
}
Field boolean(std::string name, bool v) { return {std::move(name), v ? "true" : "false", Render::Display}; }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // No step in the loop header: each branch moves i past what it consumed, one byte for the short
  // escapes and a whole sequence for decoded text.
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    const auto step = common::decode_utf8(s, i);
    if (!step.valid) {
      // Not text: the byte goes out as it is, the next one is judged afresh.
      out.push_back(s[i++]);
      continue;
    }
    // Controls (C0, DEL, C1) and the two line separators would break the
    // line or drive a terminal; they are written as code points.
    const char32_t cp = step.code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s, i, step.length);
    }
    i += step.length;
  }
  out += '"';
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

}  // namespace velmora::log
