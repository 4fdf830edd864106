/*
 * Sends one request line to a child process over pipes and reads one reply line back, whole or in
 * pieces; the rest are helpers that check JSON replies and word durations. Both kinds of exchange
 * run through run_exchange, which takes the mutex, lets start_exchange ready the worker, waker and
 * deadline, writes the request and then calls read_line or read_pieces. Bytes read past a reply's
 * newline wait in pending_ for the next exchange and are dropped with the worker that sent them.
 * The caller's check or reader runs with the mutex held, so it must not start an exchange on the
 * same channel.
 */
#include "velmora_common/json_lines_channel.hpp"

#include "velmora_common/json_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmora::common {

namespace {

// The least room a read is given, and the piece size of streamed replies.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kStreamChunk = 256 * 1024;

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

// Appends what one read gives to `buf`, with at least `room` bytes free for
// it: capacity grows by doubling and the new bytes are never zero-filled
// first, so filling a long line costs time linear in its length.
std::expected<std::size_t, PipeError> read_into(PipedChild& child, std::string& buf, std::size_t room,
                                                Deadline deadline, const Waker* waker) {
  const std::size_t size = buf.size();
  // Once the buffer is large, doubling outweighs the request: with 64 KiB full and 64 KiB asked
  // for, both terms give 128 KiB, and at 128 KiB full the next step is 256 KiB. The read is then
  // offered all the free capacity, not just `room`.
  if (buf.capacity() - size < room) buf.reserve(std::max(2 * buf.capacity(), size + room));
  const std::size_t free = buf.capacity() - size;
  std::expected<std::size_t, PipeError> got = 0;
  // The returned value becomes the new size, so a failed read returns the old one and leaves the
  // contents as they were.
  buf.resize_and_overwrite(size + free, [&](char* data, std::size_t) {
    got = child.read_some(std::span<char>(data + size, free), deadline, waker);
    return size + (got ? *got : 0);
  });
  return got;
}

const char* find_newline(const std::string& buf, std::size_t from) {
  if (from >= buf.size()) return nullptr;
  return static_cast<const char*>(std::memchr(buf.data() + from, '\n', buf.size() - from));
}

}  // namespace

JsonLinesChannel::JsonLinesChannel(Command command) : command_(std::move(command)) {}

JsonLinesChannel::~JsonLinesChannel() {
  std::lock_guard lock(mu_);
  drop_worker();
}

// Needs mu_ held. The read-ahead goes too, since leftover bytes of a dead worker would be taken
// for the start of its successor's first reply.
void JsonLinesChannel::drop_worker() {
  worker_.reset();  // kills and reaps
  pending_.clear();
  pending_head_ = 0;
}

std::expected<void, ChannelError> JsonLinesChannel::start_exchange(std::chrono::nanoseconds timeout,
                                                                   const std::stop_token& stop, Deadline& deadline,
                                                                   const Waker*& waker, bool& was_running) {
  was_running = worker_.has_value();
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
    pending_head_ = 0;
  }

  const auto now = std::chrono::steady_clock::now();
  // Comparing with the time left before kNoDeadline keeps the sum from being formed when it would
  // pass that point, so a huge timeout cannot overflow into a deadline in the past.
  deadline = timeout >= kNoDeadline - now ? kNoDeadline : now + std::chrono::duration_cast<Deadline::duration>(timeout);
  // Null only for a token that can never fire, and then the stop callback that dereferences it
  // never runs.
  waker = stop.stop_possible() ? &*waker_ : nullptr;
  // Clears a wake left by an earlier exchange. This must come before run_exchange registers its
  // stop callback: a stop already requested by then calls wake at once, and a later reset would
  // lose it.
  if (waker) waker->reset();
  return {};
}

std::expected<void, ChannelError> JsonLinesChannel::run_exchange(std::string_view request_line,
                                                                 std::chrono::nanoseconds timeout,
                                                                 const std::stop_token& stop,
                                                                 const std::function<Reply(const Turn&)>& read_reply) {
  // Declared first and so released last: the stop callback is unregistered before another exchange
  // can take over the shared waker.
  std::lock_guard lock(mu_);
  Turn turn;
  // A failed start bypasses drop_worker below, which is how a running worker survives a stop
  // requested beforehand.
  if (auto s = start_exchange(timeout, stop, turn.deadline, turn.waker, turn.was_running); !s) return s;
  // Abandoning the request wakes the waits below; the worker is then killed,
  // so a reply it sends later cannot be taken as the answer to the next one.
  std::stop_callback on_stop(stop, [waker = turn.waker] { waker->wake(); });

  std::string out;
  out.reserve(request_line.size() + 1);
  out.append(request_line).push_back('\n');
  Reply done = [&]() -> Reply {
    if (auto w = worker_->write_all(out, turn.deadline, turn.waker); !w)
      return std::unexpected(from_pipe(w.error(), turn.was_running));
    return read_reply(turn);
  }();
  if (!done) drop_worker();
  return done;
}

std::expected<void, ChannelError> JsonLinesChannel::exchange(std::string_view request_line,
                                                             std::chrono::nanoseconds timeout, std::stop_token stop,
                                                             const ReplyCheck& check) {
  return run_exchange(request_line, timeout, stop, [&](const Turn& turn) { return read_line(turn, stop, check); });
}

JsonLinesChannel::Reply JsonLinesChannel::read_line(const Turn& turn, const std::stop_token& stop,
                                                    const ReplyCheck& check) {
  // The line is read straight into its own buffer: what was already read
  // ahead starts it, and only the bytes after its newline are copied back.
  std::string line;
  // With nothing consumed the whole buffer can be taken over; otherwise the tail is copied, so
  // "a\nb" with the head at 2 gives "b".
  if (pending_head_ == 0) {
    line = std::move(pending_);
  } else {
    line.assign(pending_, pending_head_);
  }
  pending_.clear();
  pending_head_ = 0;
  std::size_t scanned = 0;
  const char* newline = nullptr;
  while ((newline = find_newline(line, scanned)) == nullptr) {
    // Set before the read grows `line`, so the next search covers just the new bytes and the scan
    // stays linear.
    scanned = line.size();
    auto n = read_into(*worker_, line, kReadChunk, turn.deadline, turn.waker);
    if (!n) return std::unexpected(from_pipe(n.error(), turn.was_running));
    if (*n == 0) break;
  }

  if (newline != nullptr) {
    // For "ok\nnext" the newline is at 2 and `end` is 3: "next" is saved in pending_ first, then
    // the line is cut to "ok\n".
    const auto end = static_cast<std::size_t>(newline - line.data()) + 1;
    pending_.assign(line, end);
    line.resize(end);
  } else if (line.empty()) {
    return std::unexpected(make_error(ChannelError::Kind::Closed, turn.was_running));
  }
  if (stop.stop_requested()) return std::unexpected(make_error(ChannelError::Kind::Cancelled, turn.was_running));
  if (!check(line)) return std::unexpected(make_error(ChannelError::Kind::Rejected, turn.was_running));
  return {};
}

// Pieces of one reply line out of the channel's read-ahead buffer, which is
// refilled in place: the line is never gathered.
class JsonLinesChannel::PieceSource final : public LineSource {
 public:
  PieceSource(JsonLinesChannel& channel, Deadline deadline, const Waker* waker)
      : ch_(channel), deadline_(deadline), waker_(waker) {}

  std::span<const char> next() override {
    // done_ comes first: fill() would report true for bytes past the newline, which belong to the
    // next reply.
    if (done_ || !fill()) return {};
    auto& buf = ch_.pending_;
    const std::size_t head = ch_.pending_head_;
    std::size_t end = buf.size();
    if (const char* nl = find_newline(buf, head)) {
      end = static_cast<std::size_t>(nl - buf.data()) + 1;
      done_ = true;
    }
    // The bytes are marked as taken but stay in place until fill() clears the buffer, which keeps
    // the returned piece readable. With "a\nb" the piece is "a\n" and the head stops at 2, before
    // "b".
    ch_.pending_head_ = end;
    return {buf.data() + head, end - head};
  }

  // Makes unread bytes available; false at the end of the stream or on a
  // failed read.
  bool fill() {
    auto& buf = ch_.pending_;
    if (ch_.pending_head_ < buf.size()) return true;
    if (done_) return false;
    buf.clear();
    ch_.pending_head_ = 0;
    auto n = read_into(*ch_.worker_, buf, kStreamChunk, deadline_, waker_);
    if (!n) {
      failure_ = n.error();
      done_ = true;
      return false;
    }
    if (*n == 0) {
      done_ = true;
      return false;
    }
    return true;
  }

  // Brings pending_head_ to the start of the next reply; an unread remainder would otherwise be
  // taken for that reply.
  void drain() {
    while (!next().empty()) {
    }
  }

  [[nodiscard]] const std::optional<PipeError>& failure() const { return failure_; }

 private:
  JsonLinesChannel& ch_;
  Deadline deadline_;
  const Waker* waker_;
  bool done_ = false;
  std::optional<PipeError> failure_;
};

std::expected<void, ChannelError> JsonLinesChannel::exchange_streamed(std::string_view request_line,
                                                                      std::chrono::nanoseconds timeout,
                                                                      std::stop_token stop, const LineReader& read) {
  return run_exchange(request_line, timeout, stop, [&](const Turn& turn) { return read_pieces(turn, stop, read); });
}

JsonLinesChannel::Reply JsonLinesChannel::read_pieces(const Turn& turn, const std::stop_token& stop,
                                                      const LineReader& read) {
  PieceSource source(*this, turn.deadline, turn.waker);
  // Waits for the first byte before the reader runs, so an ended stream is Closed rather than an
  // empty line.
  if (!source.fill()) {
    if (source.failure()) return std::unexpected(from_pipe(*source.failure(), turn.was_running));
    return std::unexpected(make_error(ChannelError::Kind::Closed, turn.was_running));
  }
  const bool accepted = read(source);
  source.drain();
  // Tested before `accepted`: the reader may have judged a line cut short. What it stored counts
  // only once the exchange succeeds.
  if (source.failure()) return std::unexpected(from_pipe(*source.failure(), turn.was_running));
  if (stop.stop_requested()) return std::unexpected(make_error(ChannelError::Kind::Cancelled, turn.was_running));
  if (!accepted) return std::unexpected(make_error(ChannelError::Kind::Rejected, turn.was_running));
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

std::expected<BasicJsonRead<nlohmann::json>, std::string> parse_json_noting_repeats(std::string_view text) {
  return read_json_as<nlohmann::json>(text, {.duplicates = JsonDuplicates::Record});
}

MemberRepeats::MemberRepeats(const std::vector<JsonDuplicate>& repeats) {
  for (const auto& d : repeats) by_parent_[d.parent].push_back(d.key);
}

// Walks the repeats first and `names` second, so with x then y repeated and names {y, x} the
// answer is x. The view returned is the one from `names`, and lives as long as the caller's text.
std::optional<std::string_view> MemberRepeats::first_of(std::string_view pointer,
                                                        std::initializer_list<std::string_view> names) const {
  const auto it = by_parent_.find(pointer);
  if (it == by_parent_.end()) return std::nullopt;
  for (const auto& key : it->second) {
    for (auto name : names)
      if (key == name) return name;
  }
  return std::nullopt;
}

// The pointers lead into `value`, which must outlive them unchanged.
std::expected<std::vector<const nlohmann::json*>, std::string> json_record_members(
    const nlohmann::json& value, std::initializer_list<std::string_view> names, const MemberRepeats& repeats,
    std::string_view pointer) {
  std::vector<const nlohmann::json*> out;
  out.reserve(names.size());
  if (value.is_object()) {
    if (auto repeated = repeats.first_of(pointer, names)) {
      return std::unexpected("duplicate field `" + std::string(*repeated) + "`");
    }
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

std::optional<std::uint32_t> json_u32(const nlohmann::json& v) {
  // The unsigned test goes first because is_number_integer is true for unsigned values as well.
  // 4294967295 passes and 4294967296 does not; a negative value reaches the second branch and is
  // refused.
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
  // Dividing down from scale / 10 keeps leading zeros: 50'000'000 out of 1'000'000'000 gives 0, 5
  // and seven zeros, which are trimmed to "05". `scale` must be a power of ten and `frac` below
  // it.
  for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / s) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

// Negative durations count as 0 and give "0ns". Nothing is rounded: 1'500'000'000 ns is "1.5s",
// and 999'999'999 ns stays "999.999999ms".
std::string format_duration_short(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

}  // namespace velmora::common
