#pragma once
// A tiny random BERT written at test time (safetensors, config.json and a
// WordPiece tokenizer.json), and a naive double-precision forward pass over
// a padded, masked batch to check the encoder against.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::ml::bge::testing {

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

struct TinyBert {
  std::size_t vocab = 0;
  std::size_t hidden = 32;
  std::size_t layers = 2;
  std::size_t heads = 2;
  std::size_t intermediate = 64;
  std::size_t positions = 512;
  std::size_t types = 2;
  double eps = 1e-12;
  std::vector<std::string> tokens;  // id -> token
  std::map<std::string, Tensor> weights;
};

// Seeded weights around the scale of a trained model's.
[[nodiscard]] TinyBert make_tiny_bert(std::uint32_t seed = 7);

[[nodiscard]] std::string config_json(const TinyBert& m);
[[nodiscard]] std::string tokenizer_json(const TinyBert& m);
// `name_prefix` goes before every tensor name (such as "bert.").
[[nodiscard]] std::string safetensors_bytes(const std::map<std::string, Tensor>& tensors,
                                            const std::string& name_prefix = "");

// Writes tokenizer.json, config.json and model.safetensors into `dir`.
void write_model_dir(const std::filesystem::path& dir, const TinyBert& m, const std::string& name_prefix = "");
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Unit-length first-token vectors of the batch, padded to its longest
// sequence with id 0 and masked out of attention.
[[nodiscard]] std::vector<std::vector<double>> reference_embed(const TinyBert& m,
                                                               const std::vector<std::vector<std::int32_t>>& ids);

using test_support::TempDir;

}  // namespace velmora::ml::bge::testing
