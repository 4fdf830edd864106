/*
 * Checks a config against its tensors, packs the weights, and runs batches of token sequences
 * through the layers on the shared thread pool. Settings and shapes are checked once, in `build`,
 * so a forward pass has only its input left to check. The pass lays the tokens of all sequences
 * end to end in one matrix and updates it in place. Its steps run in strict order, since each
 * reads what the one before wrote; only the work inside a step is parallel.
 */
#include "velmora_ml/bge/bert_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "velmora_common/cpu_pool.hpp"
#include "velmora_ml/bge/internal/kernels.hpp"

namespace velmora::ml::bge {

namespace {

using common::CpuPool;
using Unexpected = std::unexpected<std::string>;

// Query rows per attention task: enough work to amortise transposing the
// head's keys, small enough to spread one long sequence over all threads.
constexpr std::size_t kQueryBlock = 128;

// Y[m, out] = X[m, in] W^T (+ bias), as tiles of rows and output columns
// spread over the pool. Small batches split the columns, large ones the rows;
// column tiles start on the kernel's panels.
void linear(std::size_t workers, const float* x, std::size_t m, const gemm::PackedWeights& w, const float* bias,
            float* y) {
  // Both `m` and `workers` must be at least 1: zero rows would make the recount below divide by
  // zero. One worker gets a single tile. With 4 workers, m = 100, out = 768 and a panel of 16,
  // `want` is 8, the rows split in 3 and the columns in 3, giving 9 tiles of up to 34 rows by 256
  // columns.
  constexpr std::size_t kMinRows = 32;
  const std::size_t out = w.out(), in = w.in(), panel = w.panel();
  const std::size_t want = workers == 1 ? 1 : workers * 2;
  std::size_t row_parts = std::clamp<std::size_t>(m / kMinRows, 1, want);
  std::size_t col_parts = std::clamp<std::size_t>((want + row_parts - 1) / row_parts, 1,
                                                  std::max<std::size_t>(1, out / panel));
  const std::size_t rows = (m + row_parts - 1) / row_parts;
  const std::size_t cols = ((out + col_parts - 1) / col_parts + panel - 1) / panel * panel;
  // Rounding the tile sizes up can leave fewer tiles than planned, so both counts are taken again.
  // With out = 80, a panel of 16 and 4 planned parts, `cols` is 32 and 3 parts suffice; a fourth
  // would start at column 96, past the end.
  row_parts = (m + rows - 1) / rows;
  col_parts = (out + cols - 1) / cols;
  CpuPool::shared().parallel_for(row_parts * col_parts, workers, [&](std::size_t t) {
    // Tiles are numbered row by row: with 3 column parts, tile 5 is row part 1, column part 2.
    // Each writes its own region of `y`, so no lock is needed.
    const std::size_t r0 = t / col_parts * rows, c0 = t % col_parts * cols;
    const std::size_t nr = std::min(rows, m - r0);
    w.multiply(x + r0 * in, nr, in, bias, c0, std::min(out, c0 + cols), y + r0 * out, out);
  });
}

// Runs fn(first, last) over row blocks of [0, rows) on the pool.
template <typename Fn>
void for_rows(std::size_t rows, std::size_t threads, Fn&& fn) {
  CpuPool& pool = CpuPool::shared();
  std::size_t workers = threads == 0 ? pool.concurrency() : std::min(threads, pool.concurrency());
  // About four blocks per worker, but no block size under 8 rows. 1000 rows on 4 workers give
  // blocks of 63 and 16 tasks, the last with 55 rows.
  std::size_t block = std::max<std::size_t>(8, rows / (workers * 4) + 1);
  std::size_t tasks = (rows + block - 1) / block;
  pool.parallel_for(tasks, workers, [&](std::size_t t) { fn(t * block, std::min(rows, (t + 1) * block)); });
}

}  // namespace

std::expected<BertModel, std::string> BertModel::build(const SafeTensors& weights, const BertConfig& config) {
  const BertConfig& c = config;
  // The zero tests come first so that the remainder cannot divide by zero.
  if (c.hidden_size == 0 || c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0)
    return Unexpected("hidden_size " + std::to_string(c.hidden_size) + " is not a multiple of num_attention_heads " +
                      std::to_string(c.num_attention_heads));
  if (c.intermediate_size == 0 || c.vocab_size == 0 || c.max_position_embeddings == 0 || c.type_vocab_size == 0)
    return Unexpected("config.json gives an empty table size");
  if (c.hidden_act != "gelu") return Unexpected("unsupported hidden_act \"" + c.hidden_act + "\"");
  if (c.position_embedding_type != "absolute")
    return Unexpected("unsupported position_embedding_type \"" + c.position_embedding_type + "\"");
  if (!(c.layer_norm_eps > 0) || !std::isfinite(c.layer_norm_eps)) return Unexpected("layer_norm_eps is not positive");

  BertModel m;
  m.config_ = c;
  std::string prefix;
  // The prefix is settled once, by the word embeddings, and then applies to every tensor name. If
  // neither name exists it stays empty and the first read below reports the fault.
  if (weights.find("embeddings.word_embeddings.weight") == nullptr &&
      weights.find("bert.embeddings.word_embeddings.weight") != nullptr)
    prefix = "bert.";

  std::string fault;
  // The first fault sticks: later calls return empty vectors without reading, so one test after
  // the last layer covers all tensors.
  auto tensor = [&](const std::string& name, std::initializer_list<std::size_t> shape) -> std::vector<float> {
    if (!fault.empty()) return {};
    std::vector<std::size_t> dims(shape);
    auto values = weights.f32(prefix + name, dims);
    if (!values) {
      fault = values.error();
      return {};
    }
    return std::move(*values);
  };
  const std::size_t H = c.hidden_size, I = c.intermediate_size;
  m.word_ = tensor("embeddings.word_embeddings.weight", {c.vocab_size, H});
  m.position_ = tensor("embeddings.position_embeddings.weight", {c.max_position_embeddings, H});
  m.token_type_ = tensor("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H});
  m.embed_norm_ = {tensor("embeddings.LayerNorm.weight", {H}), tensor("embeddings.LayerNorm.bias", {H})};
  // The unpacked matrix is read, packed and let go one layer at a time.
  auto linear_of = [&](const std::string& base, std::size_t out, std::size_t in) {
    const std::vector<float> w = tensor(base + ".weight", {out, in});
    std::vector<float> bias = tensor(base + ".bias", {out});
    // Packing reads out * in floats from `w`, which is empty after a fault, so this test must come
    // before it.
    if (!fault.empty()) return Linear{};
    return Linear{gemm::PackedWeights(w.data(), out, in), std::move(bias)};
  };
  auto norm_of = [&](const std::string& base) {
    return Norm{tensor(base + ".weight", {H}), tensor(base + ".bias", {H})};
  };
  for (std::size_t l = 0; l < c.num_hidden_layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    Layer layer;
    layer.query = linear_of(p + "attention.self.query", H, H);
    layer.key = linear_of(p + "attention.self.key", H, H);
    layer.value = linear_of(p + "attention.self.value", H, H);
    layer.attn_out = linear_of(p + "attention.output.dense", H, H);
    layer.attn_norm = norm_of(p + "attention.output.LayerNorm");
    layer.inter = linear_of(p + "intermediate.dense", I, H);
    layer.out = linear_of(p + "output.dense", H, I);
    layer.out_norm = norm_of(p + "output.LayerNorm");
    m.layers_.push_back(std::move(layer));
  }
  if (!fault.empty()) return Unexpected(fault);
  return m;
}

// The embedder's kept-model store sizes a model by this figure, so a weight added to the model has
// to be counted here too.
std::size_t BertModel::weight_bytes() const noexcept {
  auto floats = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
  std::size_t n = floats(word_) + floats(position_) + floats(token_type_) + floats(embed_norm_.gamma) +
                  floats(embed_norm_.beta);
  for (const Layer& l : layers_) {
    for (const Linear* lin : {&l.query, &l.key, &l.value, &l.attn_out, &l.inter, &l.out})
      n += lin->weight.bytes() + floats(lin->bias);
    for (const Norm* norm : {&l.attn_norm, &l.out_norm}) n += floats(norm->gamma) + floats(norm->beta);
  }
  return n;
}

// A slot grows but does not shrink, so a smaller batch reuses the larger buffer. Growing frees the
// old buffer before allocating, which keeps the two from existing together but loses the contents
// and invalidates pointers from earlier calls for that slot. `slot` must be below 8; it is not
// checked.
float* BertModel::Workspace::get(std::size_t slot, std::size_t n) {
  Buffer& b = buffers_[slot];
  if (b.size < n) {
    b.data.reset();
    b.data = std::make_unique_for_overwrite<float[]>(n);
    b.size = n;
  }
  return b.data.get();
}

std::expected<std::vector<float>, std::string> BertModel::first_token_states(std::span<const Encoding> seqs,
                                                                             std::size_t threads) const {
  Workspace ws;
  return first_token_states(seqs, threads, ws);
}

std::expected<std::vector<float>, std::string> BertModel::first_token_states(std::span<const Encoding> seqs,
                                                                             std::size_t threads,
                                                                             Workspace& ws) const {
  const BertConfig& c = config_;
  const std::size_t B = seqs.size(), H = c.hidden_size, I = c.intermediate_size;
  const std::size_t heads = c.num_attention_heads, d = H / heads;
  const float eps = static_cast<float>(c.layer_norm_eps);

  // Running sum of lengths: sequences of 3, 5 and 2 tokens give 0, 3, 8, 10, and sequence s owns
  // rows offset[s] up to offset[s + 1]. The ids are checked in the same loop because the embedding
  // step indexes its tables unchecked.
  std::vector<std::size_t> offset(B + 1, 0);
  for (std::size_t s = 0; s < B; ++s) {
    const Encoding& e = seqs[s];
    std::size_t len = e.ids.size();
    if (len == 0) return Unexpected("sequence " + std::to_string(s) + " is empty");
    if (e.type_ids.size() != len) return Unexpected("sequence " + std::to_string(s) + " has mismatched type ids");
    if (len > c.max_position_embeddings)
      return Unexpected("sequence " + std::to_string(s) + " has " + std::to_string(len) + " tokens, more than the " +
                        std::to_string(c.max_position_embeddings) + " positions");
    for (std::size_t t = 0; t < len; ++t) {
      if (e.ids[t] < 0 || static_cast<std::size_t>(e.ids[t]) >= c.vocab_size)
        return Unexpected("token id " + std::to_string(e.ids[t]) + " is outside the vocabulary of " +
                          std::to_string(c.vocab_size));
      if (e.type_ids[t] < 0 || static_cast<std::size_t>(e.type_ids[t]) >= c.type_vocab_size)
        return Unexpected("token type id " + std::to_string(e.type_ids[t]) + " is outside the " +
                          std::to_string(c.type_vocab_size) + " token types");
    }
    offset[s + 1] = offset[s] + len;
  }
  const std::size_t T = offset[B];
  if (B == 0) return std::vector<float>{};

  CpuPool& pool = CpuPool::shared();
  const std::size_t workers = threads == 0 ? pool.concurrency() : std::min(threads, pool.concurrency());

  // Sized for all T tokens. The last layer uses just B rows of some of these, which fit because no
  // sequence is empty and so B <= T.
  float* const x = ws.get(0, T * H);
  float* const k = ws.get(1, T * H);
  float* const v = ws.get(2, T * H);
  float* const q = ws.get(3, T * H);
  float* const ctx = ws.get(4, T * H);
  float* const tmp = ws.get(5, T * H);
  float* const inter = ws.get(6, T * I);
  std::vector<float> cls(B * H);

  for_rows(T, workers, [&](std::size_t r0, std::size_t r1) {
    // A block may start inside a sequence and span several. With offsets 0, 3, 8, 10, row 5 finds
    // 8 as the first larger offset and steps back to sequence 1, where its position is 2.
    for (std::size_t s = std::upper_bound(offset.begin(), offset.end(), r0) - offset.begin() - 1; r0 < r1; ++s) {
      for (; r0 < r1 && r0 < offset[s + 1]; ++r0) {
        std::size_t pos = r0 - offset[s];
        float* row = x + r0 * H;
        const float* w = word_.data() + static_cast<std::size_t>(seqs[s].ids[pos]) * H;
        const float* p = position_.data() + pos * H;
        const float* ty = token_type_.data() + static_cast<std::size_t>(seqs[s].type_ids[pos]) * H;
        for (std::size_t i = 0; i < H; ++i) row[i] = w[i] + p[i] + ty[i];
        kernels::add_layer_norm(row, nullptr, nullptr, embed_norm_.gamma.data(), embed_norm_.beta.data(), H, eps);
      }
    }
  });
  auto gather_first_tokens = [&] {
    for (std::size_t s = 0; s < B; ++s) std::memcpy(cls.data() + s * H, x + offset[s] * H, H * sizeof(float));
  };
  // Without layers there is no last layer to gather the rows, and `cls` would be returned as
  // zeros.
  if (layers_.empty()) {
    gather_first_tokens();
    return cls;
  }

  struct Task {
    std::size_t seq, head, q0, nq;
  };
  // Both lists are built once and serve every layer they fit. A sequence of 300 tokens gives each
  // head full tasks of 128, 128 and 44 queries, but one first-token task.
  std::vector<Task> full_tasks, first_tasks;
  for (std::size_t s = 0; s < B; ++s) {
    std::size_t len = offset[s + 1] - offset[s];
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t q0 = 0; q0 < len; q0 += kQueryBlock) full_tasks.push_back({s, h, q0, std::min(kQueryBlock, len - q0)});
      first_tasks.push_back({s, h, 0, 1});
    }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const Layer& L = layers_[l];
    // Only the first token's state leaves the encoder, so the last layer
    // needs keys and values for every token but queries and everything after
    // attention for the first tokens alone.
    const bool last = l + 1 == layers_.size();
    const std::size_t rows = last ? B : T;
    float* hidden = x;
    if (last) {
      // The copy must precede the updates below, which then go to `cls`; `x` stays as the source
      // of keys and values for all tokens.
      gather_first_tokens();
      hidden = cls.data();
    }
    linear(workers, x, T, L.key.weight, L.key.bias.data(), k);
    linear(workers, x, T, L.value.weight, L.value.bias.data(), v);
    linear(workers, hidden, rows, L.query.weight, L.query.bias.data(), q);

    const std::vector<Task>& tasks = last ? first_tasks : full_tasks;
    pool.parallel_for(tasks.size(), workers, [&](std::size_t i) {
      // Each thread keeps its scratch between tasks and calls, growing it when a task needs more.
      thread_local std::vector<float> scratch;
      const Task& t = tasks[i];
      const std::size_t len = offset[t.seq + 1] - offset[t.seq];
      // Query rows are one per sequence in the last layer, one per token before it. With offsets
      // 0, 3, 8, 10, sequence 2 starts at row 2 in the former and row 8 in the latter.
      const std::size_t qrow = last ? t.seq : offset[t.seq] + t.q0;
      kernels::AttentionBlock b;
      b.q = q + qrow * H + t.head * d;
      b.q_stride = H;
      b.n_queries = t.nq;
      // Keys and values span this sequence alone, so tokens cannot attend across the batch and no
      // mask is needed. The head's columns start at head * d, and the stride H steps over the
      // other heads.
      b.k = k + offset[t.seq] * H + t.head * d;
      b.v = v + offset[t.seq] * H + t.head * d;
      b.kv_stride = H;
      b.n_keys = len;
      b.out = ctx + qrow * H + t.head * d;
      b.out_stride = H;
      b.head_dim = d;
      b.scale = scale;
      std::size_t need = kernels::attention_scratch(d, len, t.nq);
      if (scratch.size() < need) scratch.resize(need);
      kernels::attention(b, scratch.data());
    });

    // No bias is passed here; it goes to the row step that follows, together with the residual and
    // the norm.
    linear(workers, ctx, rows, L.attn_out.weight, nullptr, tmp);
    for_rows(rows, workers, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r)
        kernels::add_layer_norm(hidden + r * H, tmp + r * H, L.attn_out.bias.data(), L.attn_norm.gamma.data(),
                                L.attn_norm.beta.data(), H, eps);
    });
    linear(workers, hidden, rows, L.inter.weight, nullptr, inter);
    for_rows(rows, workers, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) kernels::bias_gelu(inter + r * I, L.inter.bias.data(), I);
    });
    // `tmp` can be reused because the attention output has already been added into `hidden`.
    linear(workers, inter, rows, L.out.weight, nullptr, tmp);
    for_rows(rows, workers, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r)
        kernels::add_layer_norm(hidden + r * H, tmp + r * H, L.out.bias.data(), L.out_norm.gamma.data(),
                                L.out_norm.beta.data(), H, eps);
    });
  }
  return cls;
}

}  // namespace velmora::ml::bge
