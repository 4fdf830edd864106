#pragma once
// The parts of a BERT `config.json` the encoder needs.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::ml::bge {

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  std::string hidden_act = "gelu";
  std::string position_embedding_type = "absolute";
};

// Parses config.json text. The sizes are required, the rest default as
// above; the error is the JSON fault or names the missing or mistyped key.
// Whether the values suit the encoder is checked when it is built.
[[nodiscard]] std::expected<BertConfig, std::string> parse_bert_config(std::string_view json);

}  // namespace velmora::ml::bge
