#include "velmora_common/json_lines_channel.hpp"

#include "velmora_common/json_read.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmora::common {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

ChannelError make_error(ChannelError::Kind kind, bool was_running, IoError io = {}) {
  return ChannelError{kind, std::move(io), was_running};
}

ChannelError from_pipe(const PipeError& e, bool was_running) {
  switch (e.kind) {
    case PipeError::Kind::TimedOut: return make_error(ChannelError::Kind::Timeout, was_running);
    case PipeError::Kind::Interrupted: return make_error(ChannelError::Kind::Cancelled, was_running);
    case PipeError::Kind::Os: break;
  }
  return make_error(ChannelError::Kind::Io, was_running, e.os);
}

}  // namespace

JsonLinesChannel::JsonLinesChannel(Command command) : command_(std::move(command)) {}

JsonLinesChannel::~JsonLinesChannel() {
  std::lock_guard lock(mu_);
  drop_worker();
}

void JsonLinesChannel::drop_worker() {
  worker_.reset();  // kills and reaps
  pending_.clear();
}

std::expected<void, ChannelError> JsonLinesChannel::exchange(std::string_view request_line,
                                                             std::chrono::nanoseconds timeout, std::stop_token stop,
                                                             const ReplyCheck& check) {
  std::lock_guard lock(mu_);
  const bool was_running = worker_.has_value();
  if (stop.stop_requested()) return std::unexpected(make_error(ChannelError::Kind::Cancelled, was_running));
  if (stop.stop_possible() && !waker_) {
    auto w = Waker::create();
    if (!w) return std::unexpected(make_error(ChannelError::Kind::Io, was_running, w.error()));
    waker_.emplace(std::move(*w));
  }
  if (!worker_) {
    auto child = PipedChild::spawn(command_);
    if (!child) return std::unexpected(make_error(ChannelError::Kind::Spawn, was_running, child.error()));
    worker_.emplace(std::move(*child));
    pending_.clear();
  }

  const auto now = std::chrono::steady_clock::now();
  const Deadline deadline = timeout >= kNoDeadline - now ? kNoDeadline
                                                         : now + std::chrono::duration_cast<Deadline::duration>(timeout);
  const Waker* waker = stop.stop_possible() ? &*waker_ : nullptr;
  if (waker) waker->reset();
  // Abandoning the request wakes the wait below; the worker is then killed,
  // so a reply it sends later cannot be taken as the answer to the next one.
  std::stop_callback on_stop(stop, [waker] { waker->wake(); });

  auto fail = [&](ChannelError e) -> std::expected<void, ChannelError> {
    drop_worker();
    return std::unexpected(std::move(e));
  };

  std::string out;
  out.reserve(request_line.size() + 1);
  out.append(request_line).push_back('\n');
  if (auto w = worker_->write_all(out, deadline, waker); !w) return fail(from_pipe(w.error(), was_running));

  std::size_t scanned = 0;
  std::size_t newline = std::string::npos;
  while ((newline = pending_.find('\n', scanned)) == std::string::npos) {
    scanned = pending_.size();
    pending_.resize(scanned + kReadChunk);
    auto n = worker_->read_some(std::span<char>(pending_.data() + scanned, kReadChunk), deadline, waker);
    pending_.resize(scanned + (n ? *n : 0));
    if (!n) return fail(from_pipe(n.error(), was_running));
    if (*n == 0) break;
  }

  std::string line;
  if (newline != std::string::npos) {
    line = pending_.substr(0, newline + 1);
    pending_.erase(0, newline + 1);
  } else {
    if (pending_.empty()) return fail(make_error(ChannelError::Kind::Closed, was_running));
    line = std::move(pending_);  // the last line of the stream, without newline
    pending_.clear();
  }
  if (stop.stop_requested()) return fail(make_error(ChannelError::Kind::Cancelled, was_running));
  if (!check(line)) return fail(make_error(ChannelError::Kind::Rejected, was_running));
  return {};
}

// --- JSON helpers ---

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return read_json(text); }

std::string_view json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

std::expected<std::vector<const nlohmann::json*>, std::string> json_record_members(
    const nlohmann::json& value, std::initializer_list<std::string_view> names) {
  std::vector<const nlohmann::json*> out;
  out.reserve(names.size());
  if (value.is_object()) {
    for (auto name : names) {
      auto it = value.find(name);
      if (it == value.end()) return std::unexpected("missing field `" + std::string(name) + "`");
      out.push_back(&*it);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(names.size()) + " elements");
    }
    for (const auto& v : value) out.push_back(&v);
    return out;
  }
  return std::unexpected("invalid type: " + std::string(json_type_name(value)) + ", expected an object or an array");
}

std::optional<float> json_f32(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      // Out of float range is infinity, not undefined behaviour.
      const double d = v.get<double>();
      if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
      if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    case nlohmann::json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> json_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= UINT32_MAX) return static_cast<std::uint32_t>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0 && i <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// --- durations ---

namespace {

// `whole` then, when `frac` (out of `scale`) is not zero, a point and its
// digits without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string digits;
  for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / s) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string format_duration_short(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

}  // namespace velmora::common
