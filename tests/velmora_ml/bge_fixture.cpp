/*
 * Builds a small random BERT in memory, writes it out as a model directory and computes reference
 * vectors from the same weights. The weight map is the shared state: make_tiny_bert fills it, the
 * safetensors writer dumps it and reference_embed looks tensors up in it by name, so a renamed
 * tensor has to change in each of these uses that spells the name. The JSON writers take their
 * sizes from the struct at the time of the call, which lets a test edit the struct between writes
 * to make the files disagree.
 */
#include "bge_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>


namespace velmora::ml::bge::testing {

namespace {

using Matrix = std::vector<std::vector<double>>;

// The index is the token id. The first five must stay in place: tokenizer_json lists them as
// special tokens and writes 2 and 3 for [CLS] and [SEP], and padding uses id 0. Adding a token
// also lengthens the first random tensor and so shifts the draws of the later ones.
const std::vector<std::string> kTokens = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the",  "quick", "brown", "fox",  "jump", "##s",  "##ed",
    "over",  "lazy",  "dog",   "hello", "world",  "cafe", "naive", "un",    "##able", "run", "##ning", "a",
    "b",     "c",     ",",     ".",     "!",      "?",    "(",     ")",     "$",    "中",   "文",   "word",
    "##ing", "##s!",  "i",     "istanbul",     "##a",   "x"};

// Draws values around offset, at most about scale away: scale 0.2 with offset 1 gives layer norm
// gains between 0.8 and 1.2. The element count is taken before shape is moved into the tensor.
Tensor random_tensor(std::mt19937& rng, std::vector<std::size_t> shape, float scale, float offset = 0) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  std::uniform_real_distribution<float> dist(-scale, scale);
  Tensor t{std::move(shape), std::vector<float>(n)};
  for (float& v : t.values) v = offset + dist(rng);
  return t;
}

// at() throws for an unknown name, so a misspelt tensor ends the test instead of reading as empty.
const Tensor& weight(const TinyBert& m, const std::string& name) { return m.weights.at(name); }

// y = x W^T + b for every row of x.
Matrix linear(const Matrix& x, const Tensor& w, const Tensor& b) {
  // Weights are stored row by row as [out, in], so output o reads the in values that start at o *
  // in.
  std::size_t out = w.shape[0], in = w.shape[1];
  Matrix y(x.size(), std::vector<double>(out));
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::size_t o = 0; o < out; ++o) {
      double s = b.values[o];
      for (std::size_t i = 0; i < in; ++i) s += x[r][i] * static_cast<double>(w.values[o * in + i]);
      y[r][o] = s;
    }
  return y;
}

// Works in place on one row. The variance is divided by the count, not the count less one, and eps
// sits inside the root, where it keeps a constant row from dividing by zero. For the row 1, 3 the
// mean is 2 and the variance 1, which gives -1 and 1 before gain and bias.
void layer_norm(std::vector<double>& x, const Tensor& g, const Tensor& b, double eps) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) / std::sqrt(var + eps) * g.values[i] + b.values[i];
}

}  // namespace

// One generator runs through all tensors in a fixed order, so the same seed repeats the model, and
// a draw inserted early changes each later tensor. The standard does not fix the distribution's
// algorithm, so values can differ between standard libraries; compare with the reference, not with
// stored numbers.
TinyBert make_tiny_bert(std::uint32_t seed) {
  TinyBert m;
  m.tokens = kTokens;
  // Fixed here and not updated when a test appends to tokens, which is how a tokenizer can outgrow
  // the embedding table.
  m.vocab = m.tokens.size();
  std::mt19937 rng(seed);
  const std::size_t H = m.hidden, I = m.intermediate;
  auto& w = m.weights;
  w["embeddings.word_embeddings.weight"] = random_tensor(rng, {m.vocab, H}, 1.0f);
  w["embeddings.position_embeddings.weight"] = random_tensor(rng, {m.positions, H}, 0.5f);
  w["embeddings.token_type_embeddings.weight"] = random_tensor(rng, {m.types, H}, 0.5f);
  w["embeddings.LayerNorm.weight"] = random_tensor(rng, {H}, 0.2f, 1.0f);
  w["embeddings.LayerNorm.bias"] = random_tensor(rng, {H}, 0.1f);
  // About 0.177 for 32 columns, which keeps a sum of 32 products near the size of its inputs.
  const float ws = 1.0f / std::sqrt(static_cast<float>(H));
  for (std::size_t l = 0; l < m.layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* name : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      // Queries and keys a little larger than the rest so attention is peaked.
      float s = std::strstr(name, "self.") && !std::strstr(name, "value") ? 3 * ws : ws;
      w[p + name + ".weight"] = random_tensor(rng, {H, H}, s);
      w[p + name + ".bias"] = random_tensor(rng, {H}, 0.1f);
    }
    w[p + "attention.output.LayerNorm.weight"] = random_tensor(rng, {H}, 0.2f, 1.0f);
    w[p + "attention.output.LayerNorm.bias"] = random_tensor(rng, {H}, 0.1f);
    // Shapes are [out, in], so this one widens 32 to 64 and output.dense brings it back to 32.
    w[p + "intermediate.dense.weight"] = random_tensor(rng, {I, H}, 2 * ws);
    w[p + "intermediate.dense.bias"] = random_tensor(rng, {I}, 0.1f);
    w[p + "output.dense.weight"] = random_tensor(rng, {H, I}, ws);
    w[p + "output.dense.bias"] = random_tensor(rng, {H}, 0.1f);
    w[p + "output.LayerNorm.weight"] = random_tensor(rng, {H}, 0.2f, 1.0f);
    w[p + "output.LayerNorm.bias"] = random_tensor(rng, {H}, 0.1f);
  }
  // A pooler the encoder must ignore, as real checkpoints carry one.
  w["pooler.dense.weight"] = random_tensor(rng, {H, H}, ws);
  w["pooler.dense.bias"] = random_tensor(rng, {H}, 0.1f);
  return m;
}

// vocab_size comes from m.vocab, not from the length of tokens, so it keeps matching the weights
// when tokens grows.
std::string config_json(const TinyBert& m) {
  nlohmann::json c = {{"architectures", {"BertModel"}},
                      {"hidden_act", "gelu"},
                      {"hidden_size", m.hidden},
                      {"intermediate_size", m.intermediate},
                      {"layer_norm_eps", m.eps},
                      {"max_position_embeddings", m.positions},
                      {"model_type", "bert"},
                      {"num_attention_heads", m.heads},
                      {"num_hidden_layers", m.layers},
                      {"pad_token_id", 0},
                      {"position_embedding_type", "absolute"},
                      {"type_vocab_size", m.types},
                      {"vocab_size", m.vocab}};
  return c.dump(2);
}

std::string tokenizer_json(const TinyBert& m) {
  using nlohmann::json;
  json vocab = json::object();
  // A token listed twice would keep only its last id, leaving the earlier one unreachable from
  // text.
  for (std::size_t i = 0; i < m.tokens.size(); ++i) vocab[m.tokens[i]] = i;
  json added = json::array();
  for (int i = 0; i < 5; ++i)
    added.push_back({{"id", i},
                     {"content", m.tokens[static_cast<std::size_t>(i)]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  // Truncation is null, so the limit of 512 ids that the tests see does not come from this file.
  // The template wraps a text as [CLS] text [SEP], which accounts for 2 of those ids.
  json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", json::array()},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", vocab}}}};
  return doc.dump(2);
}

// u64 header length, JSON header padded with blanks to a multiple of 8, data.
std::string safetensors_bytes(const std::map<std::string, Tensor>& tensors, const std::string& name_prefix) {
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
  std::string data;
  for (const auto& [name, t] : tensors) {
    // Offsets count from the start of the data section, not of the file. A tensor of 6 floats
    // followed by one of 2 gets [0, 24] and [24, 32].
    std::size_t begin = data.size();
    data.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float));
    header[name_prefix + name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string h = header.dump();
  while (h.size() % 8 != 0) h.push_back(' ');
  // Measured after the padding, because the blanks belong to the header and the data starts right
  // behind them.
  std::uint64_t n = h.size();
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out + h + data;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open stays failed through write, so this one check covers both.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_model_dir(const std::filesystem::path& dir, const TinyBert& m, const std::string& name_prefix) {
  std::filesystem::create_directories(dir);
  write_file(dir / "tokenizer.json", tokenizer_json(m));
  write_file(dir / "config.json", config_json(m));
  write_file(dir / "model.safetensors", safetensors_bytes(m.weights, name_prefix));
}

// Expects ids inside the vocabulary, sequences of at least one token and no longer than the
// position table, and a hidden size divisible by the heads; none of this is checked.
std::vector<std::vector<double>> reference_embed(const TinyBert& m, const std::vector<std::vector<std::int32_t>>& ids) {
  const std::size_t H = m.hidden, heads = m.heads, d = H / heads;
  std::size_t L = 0;
  for (const auto& s : ids) L = std::max(L, s.size());
  std::vector<std::vector<double>> result;
  for (const auto& seq : ids) {
    std::vector<std::int32_t> padded = seq;
    // Id 0 is [PAD]. Padded rows are computed like the others, but the mask keeps them from being
    // read as keys.
    padded.resize(L, 0);
    std::vector<bool> real(L, false);
    std::fill(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(seq.size()), true);

    Matrix x(L, std::vector<double>(H));
    const Tensor& we = weight(m, "embeddings.word_embeddings.weight");
    const Tensor& pe = weight(m, "embeddings.position_embeddings.weight");
    const Tensor& te = weight(m, "embeddings.token_type_embeddings.weight");
    for (std::size_t t = 0; t < L; ++t) {
      // te.values[i] reads row 0 of the token type table, as each text is a single segment.
      for (std::size_t i = 0; i < H; ++i)
        x[t][i] = static_cast<double>(we.values[static_cast<std::size_t>(padded[t]) * H + i]) + pe.values[t * H + i] +
                  te.values[i];
      layer_norm(x[t], weight(m, "embeddings.LayerNorm.weight"), weight(m, "embeddings.LayerNorm.bias"), m.eps);
    }
    for (std::size_t l = 0; l < m.layers; ++l) {
      std::string p = "encoder.layer." + std::to_string(l) + ".";
      auto lin = [&](const Matrix& in, const std::string& n) {
        return linear(in, weight(m, p + n + ".weight"), weight(m, p + n + ".bias"));
      };
      Matrix q = lin(x, "attention.self.query"), k = lin(x, "attention.self.key"), v = lin(x, "attention.self.value");
      Matrix ctx(L, std::vector<double>(H, 0));
      for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t i = 0; i < L; ++i) {
          std::vector<double> s(L);
          // Subtracting the largest score before exp avoids overflow and cancels out in the
          // division. Scores 2 and 0 become 1 and 0.135, which gives weights of 0.881 and 0.119.
          double mx = -std::numeric_limits<double>::infinity();
          for (std::size_t j = 0; j < L; ++j) {
            double dot = 0;
            for (std::size_t c = 0; c < d; ++c) dot += q[i][h * d + c] * k[j][h * d + c];
            // Minus infinity turns into a weight of exactly 0, so padding adds nothing to the sum
            // or the output.
            s[j] = real[j] ? dot / std::sqrt(static_cast<double>(d)) : -std::numeric_limits<double>::infinity();
            mx = std::max(mx, s[j]);
          }
          double sum = 0;
          for (double& e : s) sum += (e = std::exp(e - mx));
          for (std::size_t j = 0; j < L; ++j)
            for (std::size_t c = 0; c < d; ++c) ctx[i][h * d + c] += s[j] / sum * v[j][h * d + c];
        }
      Matrix a = lin(ctx, "attention.output.dense");
      for (std::size_t t = 0; t < L; ++t) {
        // The input is added before the norm, in this block and in the feed-forward one below;
        // swapping the steps would give another model.
        for (std::size_t i = 0; i < H; ++i) a[t][i] += x[t][i];
        layer_norm(a[t], weight(m, p + "attention.output.LayerNorm.weight"),
                   weight(m, p + "attention.output.LayerNorm.bias"), m.eps);
      }
      Matrix inter = lin(a, "intermediate.dense");
      for (auto& row : inter)
        for (double& e : row) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
      Matrix o = lin(inter, "output.dense");
      for (std::size_t t = 0; t < L; ++t) {
        for (std::size_t i = 0; i < H; ++i) o[t][i] += a[t][i];
        layer_norm(o[t], weight(m, p + "output.LayerNorm.weight"), weight(m, p + "output.LayerNorm.bias"), m.eps);
      }
      x = std::move(o);
    }
    // Row 0 is the [CLS] position, taken as it leaves the last layer, without the pooler.
    std::vector<double> cls = x[0];
    double n = 0;
    for (double e : cls) n += e * e;
    for (double& e : cls) e /= std::sqrt(n);
    result.push_back(std::move(cls));
  }
  return result;
}

}  // namespace velmora::ml::bge::testing
