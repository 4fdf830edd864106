/*
 * Sends one JSON request line to the worker process and turns its reply into text lines or a
 * WorkerError. A reply is checked in two stages. The envelope (JSON, id, remote error) is judged
 * inside the channel's exchange, where a refusal counts as a failed exchange and costs the worker
 * its life. The content of `lines` is decoded after the exchange has succeeded, so bad content is
 * reported while the worker stays up.
 */
#include "velmora_pdf/pdf_worker_client.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include "velmora_common/worker_reply.hpp"

namespace velmora::pdf {

namespace {

using nlohmann::json;

// The `result` of reply `line` to request `id`, with the member names
// repeated inside it, or the failure it stands for.
std::expected<common::JsonResult, WorkerError> take_reply_result(const std::string& line, std::uint64_t id) {
  auto result = common::worker_reply_result(line, id);
  if (result) return std::move(*result);
  auto& fault = result.error();
  switch (fault.kind) {
    case common::ReplyFault::Kind::not_json:
      return std::unexpected(WorkerError::protocol("non-JSON response: " + fault.text + ": " + line));
    case common::ReplyFault::Kind::remote:
      return std::unexpected(WorkerError::remote(fault.code, std::move(fault.text)));
    // These two leave the switch and become protocol errors that carry the fault's own text, with
    // no prefix and without the raw line.
    case common::ReplyFault::Kind::id_mismatch:
    case common::ReplyFault::Kind::no_result: break;
  }
  return std::unexpected(WorkerError::protocol(std::move(fault.text)));
}

// Decodes one element of `lines`. `pointer` is the element's JSON pointer, such as `/lines/3`, by
// which the repeats recorded for the whole result are matched to this object. The error is bare
// text; decode_lines puts the element's index in front of it.
std::expected<LineBbox, std::string> decode_line(const json& v, const common::MemberRepeats& repeats,
                                                 const std::string& pointer) {
  auto m = common::json_record_members(v, {"page", "x0", "y0", "x1", "y1", "text"}, repeats, pointer);
  if (!m) return std::unexpected(m.error());
  LineBbox line;
  auto page = common::json_u32(*(*m)[0]);
  if (!page) return std::unexpected("invalid value for `page`: " + (*m)[0]->dump() + ", expected an unsigned 32-bit integer");
  line.page = *page;
  static constexpr const char* kCoords[] = {"x0", "y0", "x1", "y1"};
  float* coords[] = {&line.x0, &line.y0, &line.x1, &line.y1};
  for (std::size_t i = 0; i < 4; ++i) {
    // Members come back in the order they were asked for, with `page` at 0, so coordinates sit one
    // place further on: i = 2 reads member 3, `x1`.
    auto f = common::json_f32(*(*m)[i + 1]);
    if (!f) {
      return std::unexpected(std::string("invalid type for `") + kCoords[i] + "`: " +
                             std::string(common::json_type_name(*(*m)[i + 1])) + ", expected a number");
    }
    *coords[i] = *f;
  }
  if (!(*m)[5]->is_string()) {
    return std::unexpected("invalid type for `text`: " + std::string(common::json_type_name(*(*m)[5])) +
                           ", expected a string");
  }
  line.text = (*m)[5]->get<std::string>();
  return line;
}

std::expected<std::vector<LineBbox>, WorkerError> decode_lines(const common::JsonResult& r) {
  const json& result = r.value;
  // A result that is not an object ends up at end() too, and so is reported as a missing field.
  const auto it = result.is_object() ? result.find("lines") : result.end();
  if (it == result.end()) return std::unexpected(WorkerError::protocol("missing `lines` field"));
  // Two lists of lines leave no way to tell which one the worker meant.
  if (r.repeats.first_of("", {"lines"})) return std::unexpected(WorkerError::protocol("duplicate `lines` field"));
  if (!it->is_array()) {
    return std::unexpected(WorkerError::protocol("decode lines: invalid type: " +
                                                 std::string(common::json_type_name(*it)) + ", expected an array"));
  }
  std::vector<LineBbox> lines;
  lines.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto line = decode_line((*it)[i], r.repeats, "/lines/" + std::to_string(i));
    // The first bad line fails the whole reply; no partial list is returned.
    if (!line) return std::unexpected(WorkerError::protocol("decode lines: line " + std::to_string(i) + ": " + line.error()));
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

// The channel's command is built from worker_path_, not from the moved-out parameter, so
// worker_path_ must stay declared before channel_.
PdfWorkerClient::PdfWorkerClient(std::filesystem::path worker_path)
    : worker_path_(std::move(worker_path)), channel_(common::Command{worker_path_.string(), {}}) {}

std::expected<std::vector<LineBbox>, WorkerError> PdfWorkerClient::extract_lines(const std::filesystem::path& pdf,
                                                                                 std::chrono::nanoseconds timeout,
                                                                                 std::stop_token stop) {
  const std::uint64_t id = channel_.next_id();
  const std::string line = common::worker_request_line(id, "extract_lines", {{"path", pdf.string()}});

  // Both are filled from inside the callback: `refused` when it returns false, `result` when it
  // returns true. The channel's error says only that the reply was rejected, so the reason has to
  // be kept here.
  std::optional<WorkerError> refused;
  common::JsonResult result;
  auto done = channel_.exchange(line, timeout, std::move(stop), [&](std::string& reply) {
    auto r = take_reply_result(reply, id);
    if (!r) {
      refused = std::move(r.error());
      return false;
    }
    result = std::move(*r);
    return true;
  });
  if (!done) {
    using Kind = common::ChannelError::Kind;
    const auto& e = done.error();
    std::optional<WorkerError> failure;
    switch (e.kind) {
      // Spawn, Cancelled and Timeout return at once and so keep their own kind, even when the
      // worker had been running before. The other kinds go on to the restart check below.
      case Kind::Spawn: return std::unexpected(WorkerError::spawn(worker_path_.string(), e.io));
      case Kind::Cancelled: return std::unexpected(WorkerError::io(common::IoError{ECANCELED, "request cancelled"}));
      case Kind::Timeout: return std::unexpected(WorkerError::timeout(timeout));
      case Kind::Io: failure = WorkerError::io(e.io); break;
      case Kind::Closed: failure = WorkerError::protocol("worker closed stdout"); break;
      case Kind::Rejected: failure = std::move(refused); break;
    }
    // A worker that had served earlier requests died under this one.
    const bool io_or_protocol =
        failure->kind() == WorkerError::Kind::Io || failure->kind() == WorkerError::Kind::Protocol;
    // Replaces the specific failure, text included. A closed stdout on a fresh worker stays
    // "worker closed stdout", but becomes Restarted on one already in use. A Remote error is
    // neither Io nor Protocol and passes through as it is.
    if (io_or_protocol && e.worker_was_running) return std::unexpected(WorkerError::restarted());
    return std::unexpected(std::move(*failure));
  }
  // Kept out of the callback on purpose: a decoding failure there would reject the exchange and
  // kill the worker.
  return decode_lines(result);
}

}  // namespace velmora::pdf
