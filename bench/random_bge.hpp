/*
 * Draws every weight from one fixed-seed generator and saves them in safetensors layout: an 8-byte
 * header length, a JSON header, then raw floats. The whole-model writer makes the directory,
 * writes the config and tokenizer, and finishes by calling the weight writer on the same path.
 * Both functions spell out the model's dimensions separately, so a change to one has to be made in
 * the other, or the config and vocabulary stop matching the tensor shapes.
 */
#pragma once
// A model of bge-small's shape with seeded random weights, for the benches
// that run the built-in encoder: its model.safetensors alone, or a whole
// model cache (config.json, model.safetensors and a WordPiece
// tokenizer.json of 30,522 made-up tokens) written once into a directory.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace velmora::bench {

// bge-small's weights: hidden 384, 12 layers, intermediate 1536, 30,522
// tokens, 512 positions.
inline void write_random_bge_weights(const std::filesystem::path& path) {
  using nlohmann::json;
  constexpr std::size_t kVocab = 30522, H = 384, I = 1536, kLayers = 12, kPositions = 512;
  // Uniform, with the spread a trained checkpoint has; queries and keys a
  // little wider so attention is not flat.
  std::mt19937 rng(20240611);
  // The header looks tensors up by name, while the vector below keeps the order of the add()
  // calls, which is the order of the bytes in the file. All floats, about 133 MB, stay in memory
  // until the header is complete, because it precedes them.
  json header = json::object();
  std::vector<std::pair<std::string, std::vector<float>>> tensors;
  // Fills a tensor with values from center - spread up to center + spread. Every call advances the
  // shared generator, so inserting or reordering calls changes all tensors drawn afterwards.
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, float spread, float center = 0) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::uniform_real_distribution<float> dist(center - spread, center + spread);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    header[name] = {{"dtype", "F32"}, {"shape", shape}};
    tensors.emplace_back(name, std::move(v));
  };
  // A uniform draw on [-a, a] has variance a²/3, so a = sqrt(3/384), about 0.088, gives variance
  // 1/384, and a sum over 384 inputs keeps roughly the scale of its input.
  const float ws = std::sqrt(3.0f / static_cast<float>(H));
  add("embeddings.word_embeddings.weight", {kVocab, H}, 0.1f);
  add("embeddings.position_embeddings.weight", {kPositions, H}, 0.05f);
  add("embeddings.token_type_embeddings.weight", {2, H}, 0.05f);
  // Layer norm scales are centred on 1, here 0.9 to 1.1; around zero they would all but erase the
  // normalized signal.
  add("embeddings.LayerNorm.weight", {H}, 0.1f, 1.0f);
  add("embeddings.LayerNorm.bias", {H}, 0.05f);
  for (std::size_t l = 0; l < kLayers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* m : {"attention.self.query", "attention.self.key"}) {
      add(p + m + ".weight", {H, H}, 2 * ws);
      add(p + m + ".bias", {H}, 0.05f);
    }
    for (const char* m : {"attention.self.value", "attention.output.dense"}) {
      add(p + m + ".weight", {H, H}, ws);
      add(p + m + ".bias", {H}, 0.05f);
    }
    add(p + "attention.output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.05f);
    add(p + "intermediate.dense.weight", {I, H}, ws);
    add(p + "intermediate.dense.bias", {I}, 0.05f);
    add(p + "output.dense.weight", {H, I}, std::sqrt(3.0f / static_cast<float>(I)));
    add(p + "output.dense.bias", {H}, 0.05f);
    add(p + "output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.05f);
  }
  // Offsets count from the end of the header, so its length does not affect them. The word
  // embeddings take 30522 * 384 * 4 = 46,881,792 bytes, and the position embeddings begin at
  // exactly that offset.
  std::size_t offset = 0;
  for (auto& [name, v] : tensors) {
    header[name]["data_offsets"] = {offset, offset + v.size() * sizeof(float)};
    offset += v.size() * sizeof(float);
  }
  // Dumped only once all offsets are in. The padding spaces are legal JSON whitespace and must be
  // added before the length is taken, as the length covers them; they keep the float data 8-byte
  // aligned in the file.
  std::string h = header.dump();
  while (h.size() % 8 != 0) h.push_back(' ');
  std::ofstream f(path, std::ios::binary);
  const std::uint64_t n = h.size();
  // The length goes out in the host's byte order, which matches the format on little-endian
  // machines.
  f.write(reinterpret_cast<const char*>(&n), 8);
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  for (auto& [name, v] : tensors)
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline void write_random_bge_model(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  // Needed first, since opening an output stream does not create missing directories.
  fs::create_directories(dir);
  constexpr std::size_t kVocab = 30522, H = 384, I = 1536, kLayers = 12, kPositions = 512;
  std::ofstream(dir / "config.json") << json{{"architectures", {"BertModel"}},
                                             {"hidden_size", H},
                                             {"intermediate_size", I},
                                             {"num_attention_heads", 12},
                                             {"num_hidden_layers", kLayers},
                                             {"max_position_embeddings", kPositions},
                                             {"type_vocab_size", 2},
                                             {"vocab_size", kVocab},
                                             {"layer_norm_eps", 1e-12},
                                             {"hidden_act", "gelu"},
                                             {"model_type", "bert"}}
                                            .dump(2);

  // [PAD] 0, [unusedN], [UNK] 100, [CLS] 101, [SEP] 102, [MASK] 103, then
  // single characters, their "##" forms and syllable words.
  std::vector<std::string> tokens = {"[PAD]"};
  while (tokens.size() < 100) tokens.push_back("[unused" + std::to_string(tokens.size()) + "]");
  // A token's id is its index in this vector, so the fill to 100 above is what puts these four at
  // 100 to 103.
  for (const char* t : {"[UNK]", "[CLS]", "[SEP]", "[MASK]"}) tokens.push_back(t);
  for (char c = '!'; c <= '~'; ++c) tokens.push_back(std::string(1, c));
  for (char c = '!'; c <= '~'; ++c) tokens.push_back("##" + std::string(1, c));
  const char* const syllables[] = {"al", "be", "co", "de", "en", "fo", "ga", "hi", "in", "jo", "ka", "le", "mo",
                                   "ne", "or", "pa", "qu", "ra", "si", "to", "un", "ve", "wa", "xe", "yo", "ze"};
  // Writes i in base 26, lowest digit first, one syllable per digit: i = 28 gives "co" then "be",
  // so "cobe". Distinct i give distinct words of at least two letters, so none repeats or equals a
  // single-character token, and the vocabulary built below keeps exactly kVocab entries.
  for (std::size_t i = 0; tokens.size() < kVocab; ++i) {
    std::string w;
    for (std::size_t v = i; ; v /= 26) {
      w += syllables[v % 26];
      if (v < 26) break;
    }
    tokens.push_back(i % 3 == 0 ? "##" + w : w);
  }
  json vocab = json::object();
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  json added = json::array();
  for (std::size_t id : {0u, 100u, 101u, 102u, 103u})
    added.push_back({{"id", id}, {"content", tokens[id]}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  // The ids 101 and 102 in the post-processor are literals and must follow [CLS] and [SEP] if the
  // token order changes.
  json tok = {
      {"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}, {"added_tokens", added},
      {"normalizer", {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                      {"strip_accents", nullptr}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", json::array()},
        {"special_tokens", {{"[CLS]", {{"id", "[CLS]"}, {"ids", {101}}, {"tokens", {"[CLS]"}}}},
                            {"[SEP]", {{"id", "[SEP]"}, {"ids", {102}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                 {"max_input_chars_per_word", 100}, {"vocab", vocab}}}};
  std::ofstream(dir / "tokenizer.json") << tok.dump();

  write_random_bge_weights(dir / "model.safetensors");
}

}  // namespace velmora::bench
