/*
 * Builds worker request lines and turns reply lines into typed responses in two steps.
 * take_reply_result settles the exchange and yields the result with its list of repeated members;
 * one of the decoders then checks that result against its record. The decoders stop at the first
 * mismatch and return it as plain text, whereas the exchange step returns an MlError.
 */
#include "velmora_ml/internal/ml_wire.hpp"

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_common/worker_reply.hpp"

namespace velmora::ml::internal {

namespace {

using nlohmann::json;

std::expected<std::string, std::string> string_member(const json& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected("invalid type for `" + std::string(name) + "`: " +
                                             std::string(common::json_type_name(v)) + ", expected a string");
  return v.get<std::string>();
}

// The number is accepted or refused by json_f32; the message names the JSON type found.
std::expected<float, std::string> float_member(const json& v, std::string_view name) {
  if (auto f = common::json_f32(v)) return *f;
  return std::unexpected("invalid type for `" + std::string(name) + "`: " + std::string(common::json_type_name(v)) +
                         ", expected a number");
}

// `pointer` is where this score lies in the result, so that repeats noted for the whole reply can
// be matched to this one object.
std::expected<NliScore, std::string> decode_score(const json& v, const common::MemberRepeats& repeats,
                                                 const std::string& pointer) {
  // The members come back in the order of this list, which the indexes 0 to 3 below rely on.
  // Reordering the names means changing the indexes too.
  auto m = common::json_record_members(v, {"entailment", "neutral", "contradiction", "label"}, repeats, pointer);
  if (!m) return std::unexpected(m.error());
  NliScore s;
  auto e = float_member(*(*m)[0], "entailment");
  if (!e) return std::unexpected(e.error());
  auto n = float_member(*(*m)[1], "neutral");
  if (!n) return std::unexpected(n.error());
  auto c = float_member(*(*m)[2], "contradiction");
  if (!c) return std::unexpected(c.error());
  auto l = string_member(*(*m)[3], "label");
  if (!l) return std::unexpected(l.error());
  return NliScore{*e, *n, *c, std::move(*l)};
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  return common::worker_request_line(id, method, params);
}

std::expected<common::JsonResult, MlError> take_reply_result(std::string_view line, std::uint64_t id) {
  // Checked before trimming and parsing, so ill-formed bytes give an Io error whatever else is
  // wrong with the line.
  if (!common::is_valid_utf8(line)) return std::unexpected(MlError::io(common::IoError::other("stream did not contain valid UTF-8")));
  auto result = common::worker_reply_result(common::trim_white_space(line), id);
  if (result) return std::move(*result);
  // A reference that is not const, so that the text can be moved into the error.
  auto& fault = result.error();
  switch (fault.kind) {
    case common::ReplyFault::Kind::not_json:
      // Quotes the line as received, before trimming.
      return std::unexpected(MlError::protocol("non-JSON response: " + fault.text + ": " + log::debug_quote(line)));
    case common::ReplyFault::Kind::remote: return std::unexpected(MlError::remote(std::move(fault.text)));
    // Both leave the switch for the shared Protocol error below, whose text already says what was
    // wrong.
    case common::ReplyFault::Kind::id_mismatch:
    case common::ReplyFault::Kind::no_result: break;
  }
  return std::unexpected(MlError::protocol(std::move(fault.text)));
}

std::expected<EmbedResponse, std::string> decode_embed_response(const common::JsonResult& r) {
  // Checks the record's shape first, so a missing or repeated member is reported before any wrong
  // type inside one.
  auto m = common::json_record_members(r.value, {"embeddings", "model", "dim"}, r.repeats);
  if (!m) return std::unexpected(m.error());
  const json& vectors = *(*m)[0];
  if (!vectors.is_array()) {
    return std::unexpected("invalid type for `embeddings`: " + std::string(common::json_type_name(vectors)) +
                           ", expected an array");
  }
  EmbedResponse out;
  out.embeddings.reserve(vectors.size());
  // All vectors are checked before model and dim: if vector 3 holds a string and `model` is a
  // number, the message names embeddings[3].
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const json& vec = vectors[i];
    if (!vec.is_array()) {
      return std::unexpected("invalid type for `embeddings[" + std::to_string(i) +
                             "]`: " + std::string(common::json_type_name(vec)) + ", expected an array");
    }
    Embedding e;
    e.reserve(vec.size());
    for (const json& x : vec) {
      auto f = common::json_f32(x);
      if (!f) {
        return std::unexpected("invalid type in `embeddings[" + std::to_string(i) +
                               "]`: " + std::string(common::json_type_name(x)) + ", expected a number");
      }
      e.push_back(*f);
    }
    out.embeddings.push_back(std::move(e));
  }
  auto model = string_member(*(*m)[1], "model");
  if (!model) return std::unexpected(model.error());
  out.model = std::move(*model);
  auto dim = common::json_u32(*(*m)[2]);
  if (!dim) return std::unexpected("invalid value for `dim`: " + (*m)[2]->dump() + ", expected an unsigned 32-bit integer");
  // Stored as the worker stated it, without comparing it with the lengths of the vectors.
  out.dim = *dim;
  return out;
}

std::expected<NliResponse, std::string> decode_nli_response(const common::JsonResult& r) {
  auto m = common::json_record_members(r.value, {"scores", "model"}, r.repeats);
  if (!m) return std::unexpected(m.error());
  // Where the scores' objects lie, for their repeats.
  const std::string at = r.value.is_object() ? "/scores/" : "/0/";
  const json& scores = *(*m)[0];
  if (!scores.is_array()) {
    return std::unexpected("invalid type for `scores`: " + std::string(common::json_type_name(scores)) +
                           ", expected an array");
  }
  NliResponse out;
  out.scores.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // The path follows the form of the result: score 2 lies at /scores/2 in an object and at /0/2
    // in a positional array, where the scores are the first element.
    auto s = decode_score(scores[i], r.repeats, at + std::to_string(i));
    // Puts the index in front of the inner message, since decode_score does not know which score
    // it was given.
    if (!s) return std::unexpected("`scores[" + std::to_string(i) + "]`: " + s.error());
    out.scores.push_back(std::move(*s));
  }
  auto model = string_member(*(*m)[1], "model");
  if (!model) return std::unexpected(model.error());
  out.model = std::move(*model);
  return out;
}

std::expected<WarmResponse, std::string> decode_warm_response(const common::JsonResult& r) {
  auto m = common::json_record_members(r.value, {"warmed_ms"}, r.repeats);
  if (!m) return std::unexpected(m.error());
  // Copies the JSON value as it is: its presence is required, but its type is not checked here.
  return WarmResponse{*(*m)[0]};
}

}  // namespace velmora::ml::internal
