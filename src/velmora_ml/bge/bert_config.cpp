/*
 * Turns JSON text into a BertConfig by walking small tables that pair a key with the address of
 * the field it fills, so another key of the same kind needs just one more row. An absent optional
 * key leaves the struct's default standing. The first fault ends the parse, and the half-filled
 * config is dropped with it.
 */
#include "velmora_ml/bge/bert_config.hpp"

#include "velmora_common/json_read.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ml::bge {

std::expected<BertConfig, std::string> parse_bert_config(std::string_view text) {
  using nlohmann::json;
  using Unexpected = std::unexpected<std::string>;
  auto read = common::read_json(text);
  if (!read) return Unexpected(read.error());
  const json& doc = *read;
  if (!doc.is_object()) return Unexpected("config.json is not a JSON object");
  BertConfig c;
  struct Size {
    const char* key;
    std::size_t* out;
    bool required;
  };
  const Size sizes[] = {
      {"vocab_size", &c.vocab_size, true},
      {"hidden_size", &c.hidden_size, true},
      {"num_hidden_layers", &c.num_hidden_layers, true},
      {"num_attention_heads", &c.num_attention_heads, true},
      {"intermediate_size", &c.intermediate_size, true},
      {"max_position_embeddings", &c.max_position_embeddings, true},
      {"type_vocab_size", &c.type_vocab_size, false},
  };
  for (const Size& s : sizes) {
    auto it = doc.find(s.key);
    if (it == doc.end()) {
      if (s.required) return Unexpected(std::string("missing field `") + s.key + "`");
      continue;
    }
    // The JSON library stores a whole number without a sign as unsigned, so -1, 12.0 and null are
    // refused here, for the optional key too.
    if (!it->is_number_unsigned()) return Unexpected(std::string("invalid type for `") + s.key + "`: expected an unsigned integer");
    *s.out = it->get<std::size_t>();
  }
  if (auto it = doc.find("layer_norm_eps"); it != doc.end()) {
    if (!it->is_number()) return Unexpected("invalid type for `layer_norm_eps`: expected a number");
    c.layer_norm_eps = it->get<double>();
  }
  struct Text {
    const char* key;
    std::string* out;
  };
  const Text texts[] = {{"hidden_act", &c.hidden_act}, {"position_embedding_type", &c.position_embedding_type}};
  for (const Text& t : texts) {
    auto it = doc.find(t.key);
    // Null counts as absent for these two keys and the default stays; for the sizes and
    // layer_norm_eps it is an error.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Unexpected(std::string("invalid type for `") + t.key + "`: expected a string");
    *t.out = it->get<std::string>();
  }
  return c;
}

}  // namespace velmora::ml::bge
