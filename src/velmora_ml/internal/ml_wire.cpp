#include "velmora_ml/internal/ml_wire.hpp"

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_common/log.hpp"

namespace velmora::ml::internal {

namespace {

using nlohmann::json;

std::string id_debug(const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("id");
    if (it != reply.end() && it->is_number_unsigned()) return "Some(" + std::to_string(it->get<std::uint64_t>()) + ")";
  }
  return "None";
}

std::expected<std::string, std::string> string_member(const json& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected("invalid type for `" + std::string(name) + "`: " +
                                             std::string(common::json_type_name(v)) + ", expected a string");
  return v.get<std::string>();
}

std::expected<float, std::string> float_member(const json& v, std::string_view name) {
  if (auto f = common::json_f32(v)) return *f;
  return std::unexpected("invalid type for `" + std::string(name) + "`: " + std::string(common::json_type_name(v)) +
                         ", expected a number");
}

std::expected<NliScore, std::string> decode_score(const json& v, const common::MemberRepeats& repeats,
                                                 const std::string& pointer) {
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

// Length of the UTF-8 sequence that starts at s[i] and its code point, or 0
// when it is not well formed.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  const json request{{"id", id}, {"method", method}, {"params", params}};
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<common::JsonResult, MlError> take_reply_result(std::string_view line, std::uint64_t id) {
  if (!is_valid_utf8(line)) return std::unexpected(MlError::io(common::IoError::other("stream did not contain valid UTF-8")));
  auto parsed = common::parse_json_noting_repeats(trim_unicode_space(line));
  if (!parsed) {
    return std::unexpected(MlError::protocol("non-JSON response: " + parsed.error() + ": " + log::debug_quote(line)));
  }
  json& reply = parsed->value;
  const auto got = reply.is_object() ? reply.find("id") : reply.end();
  if (got == reply.end() || !got->is_number_unsigned() || got->get<std::uint64_t>() != id) {
    return std::unexpected(
        MlError::protocol("id mismatch: sent " + std::to_string(id) + ", got " + id_debug(reply)));
  }
  if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
    std::string message;
    if (err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    return std::unexpected(MlError::remote(std::move(message)));
  }
  auto result = reply.find("result");
  if (result == reply.end()) return std::unexpected(MlError::protocol("missing result field"));
  return common::JsonResult{std::move(*result),
                            common::MemberRepeats(common::duplicates_below(parsed->duplicates, "/result"))};
}

std::expected<EmbedResponse, std::string> decode_embed_response(const common::JsonResult& r) {
  auto m = common::json_record_members(r.value, {"embeddings", "model", "dim"}, r.repeats);
  if (!m) return std::unexpected(m.error());
  const json& vectors = *(*m)[0];
  if (!vectors.is_array()) {
    return std::unexpected("invalid type for `embeddings`: " + std::string(common::json_type_name(vectors)) +
                           ", expected an array");
  }
  EmbedResponse out;
  out.embeddings.reserve(vectors.size());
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
    auto s = decode_score(scores[i], r.repeats, at + std::to_string(i));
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
  return WarmResponse{*(*m)[0]};
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto n = utf8_at(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto n = utf8_at(s, start, cp);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmora::ml::internal
