#include "model/forward.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kernels/kernels.hpp"
#include "vmn/embed/pooling.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::embed::bert {

namespace {

using kernels::DenseArgs;
using kernels::Epilogue;

// The additive bias of a key that is not attended: the most negative finite
// float, so its softmax weight comes out exactly 0.
constexpr float kMasked = -FLT_MAX;

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// The pool's parallel loops on up to `threads` threads, the calling one
// included (results are the same bits however many).
//
// Spread over the whole pool, a step is dealt out as one run of chunks per
// worker, each worker told through its own slot: the helpers start within a
// few microseconds of each other, where three tasks queued one by one under
// the pool's lock reached the last helper 10-20 us late at every step (a
// long text takes some 70 steps), and a worker that is late or busy has its
// chunks taken by the others.
struct Par {
  ThreadPool& pool;
  size_t threads;
  void loop(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) const {
    if (threads == pool.size() && threads > 1) pool.parallel_for_affine(n, grain, body);
    else if (threads > 1) pool.parallel_for(n, grain, body, threads);
    else if (n > 0) body(0, n);
  }
};

// Per-call buffers, carved from one allocation sized for n tokens and left
// uninitialised: every value is written before it is read (the packed
// inputs' slots past the last row are never read). Zeroed, a long text's
// 6 MB took the calling thread about half a millisecond while the others
// waited. Builds with VMN_POISON_WORKSPACE fill them with NaN instead
// (poison), so that a value read before it is written shows in the results.
struct Workspace {
  float *h, *qkv, *ctx, *a, *g, *heads, *mask;  // heads: each head's scratch
  // The dense layers' inputs packed by rows, when the kernels want them:
  // xh for the layers of hidden-size inputs, xc for the attention output
  // layer's (the context, packed while other heads may still read xh), xi
  // for the output layer's.
  float *xh, *xc, *xi;
  std::unique_ptr<float[]> block;
  size_t floats = 0;  // in block
  std::unique_ptr<std::atomic<uint32_t>[]> left;

  // Sizes in floats, in the order of the pointers; each buffer starts on a
  // cache line.
  void carve(std::initializer_list<std::pair<float**, size_t>> parts) {
    size_t total = 0;
    for (const auto& [ptr, n] : parts) total += (n + 15) & ~size_t{15};
    floats = total + 16;
    block.reset(new float[floats]);
    float* at = block.get();
    at += (16 - reinterpret_cast<uintptr_t>(at) / sizeof(float) % 16) % 16;
    for (const auto& [ptr, n] : parts) {
      *ptr = at;
      at += (n + 15) & ~size_t{15};
    }
  }

  // Every byte 0xFF, every float a NaN, in pieces over the threads: filled
  // by the calling thread alone, float by float, a long text's buffers took
  // it about a millisecond while the others waited.
  void poison(const Par& pool) {
    float* const p = block.get();
    pool.loop(floats, size_t{1} << 16,
              [&](size_t b, size_t e) { std::memset(static_cast<void*>(p + b), 0xFF, (e - b) * sizeof(float)); });
  }
};

// Where the packed copy of a step's output goes, when the kernels read
// their inputs packed: the step that writes values packs them too, on the
// thread that has them in its caches. Packed in a step of its own, the
// values came from every core's caches (a long text's output layer input,
// 1.5 MB, took longer to pack on four threads than on one) and each step
// cost the threads one more meeting.
struct Packed {
  const kernels::Table& t;
  float* xp;   // null: the kernels read the values as they are
  size_t in;   // values per row of the packed layout

  // Rows [r0, r1) of x, r0 at the start of a block.
  void rows(const float* x, size_t ldx, size_t r0, size_t r1) const {
    if (xp) pack()(x + r0 * ldx, r1 - r0, in, ldx, t.row_block, xp + r0 * in);
  }
  // Columns [c0, c1) of every row of y.
  void cols(const float* y, size_t ldy, size_t n, size_t c0, size_t c1) const {
    if (!xp) return;
    for (size_t r0 = 0; r0 < n; r0 += t.row_block)
      pack()(y + r0 * ldy + c0, std::min(t.row_block, n - r0), c1 - c0, ldy, t.row_block, xp + r0 * in + c0 * t.row_block);
  }
  using PackFn = void (*)(const float*, size_t, size_t, size_t, size_t, float*);
  PackFn pack() const { return t.pack ? t.pack : kernels::pack_rows; }
};

// y = x·Wᵀ + b with the epilogue; `xp` is x as Packed lays it out (null
// when the kernels do not read it packed); `out` packs y for the next layer.
// With x packed, the kernels write the packed outputs themselves and y
// keeps only partial sums.
void dense(const Par& pool, const kernels::Table& t, const DenseWeights& w, const float* x, const float* xp,
           size_t rows, float* y, Epilogue ep, const float* residual = nullptr, const Packed* out = nullptr) {
  DenseArgs args{x, rows, w.in, w.in, w.packed.data(), w.bias.data(), w.out, residual, w.out, y, w.out, ep, xp};
  if (xp && out && out->xp) {
    args.yp = out->xp;
    out = nullptr;
  }
  const size_t panels = kernels::panel_count(w.out);
  // Chunks of one panel pair, the kernels' widest step: every pair reads
  // all the rows whatever the chunking, so small chunks cost no traffic and
  // keep the threads finishing together (at two chunks per thread, a long
  // text's layers ended with a thread idle for most of a chunk). Small
  // products are not worth the hand-off.
  const size_t grain = rows * w.in * w.out < (1u << 16) ? panels : 2;
  pool.loop(panels, grain, [&](size_t b, size_t e) {
    t.dense(args, b, e);
    if (out) out->cols(y, w.out, rows, b * kernels::kPanel, std::min(w.out, e * kernels::kPanel));
  });
}

// Rows [r0, r1) of x (rows of h values) normalised in place.
void norm_rows(const kernels::Table& t, const NormWeights& nw, float* x, size_t h, size_t r0, size_t r1) {
  (t.norm ? t.norm : kernels::layer_norm_rows)(x, h, nw.weight.data(), nw.bias.data(), nw.eps, x, r0, r1);
}

// y = (x·Wᵀ + b) + residual, then each row normalised in place and packed
// for the next layer, by blocks of rows: a chunk is one block's share of the
// panels (one share per thread), and whichever chunk finishes a block last
// normalises and packs its rows. Split by panels alone, the layer's rows
// were spread over every core's caches, and the layer norm that followed as
// a step of its own read three quarters of them from other cores: on four
// threads it took about as long as on one. By whole blocks of rows, a text
// of 5 or 6 blocks left threads idle while others did a second block, and a
// thread slowed by anything else on its core held the step up with a whole
// block. `left` has a counter per block.
void dense_norm(const Par& pool, const kernels::Table& t, const DenseWeights& w, const float* x, const float* xp,
                size_t rows, float* y, const float* residual, const NormWeights& nw, const Packed& out,
                std::atomic<uint32_t>* left) {
  const DenseArgs args{x, rows, w.in, w.in, w.packed.data(), w.bias.data(), w.out, residual, w.out, y, w.out,
                       Epilogue::BiasResidual, xp};
  const size_t block = t.row_block ? t.row_block : 16;
  const size_t blocks = (rows + block - 1) / block, panels = kernels::panel_count(w.out), pairs = panels / 2;
  // Shares of whole panel pairs, the kernels' widest step; a last odd panel
  // goes with the last share.
  const size_t groups = std::max<size_t>(1, std::min(pool.threads, pairs));
  for (size_t b = 0; b < blocks; ++b) left[b].store(static_cast<uint32_t>(groups), std::memory_order_relaxed);
  // A last block short of rows is less work than the others. With one share
  // per thread, each thread's run of chunks (as many chunks each) ends with
  // one share of that block, so that the runs hold the same rows: dealt in
  // order, one run held it whole, and for a 205-token text (7 blocks and a
  // third) the runs held 8, 8, 8 and 5.3 shares' worth, three threads
  // running 0.7 of a share past the even 7.3.
  const bool short_last = rows % block != 0 && groups == pool.threads && blocks > 1;
  const size_t full = short_last ? blocks - 1 : blocks;  // blocks dealt in twos
  pool.loop(blocks * groups, 1, [&](size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) {
      // Blocks in twos, each share of the panels for both blocks in turn:
      // its weights (the output layer's 0.6 MB) come to the thread once for
      // the two, where block by block all 2.4 MB passed through its caches
      // once per block.
      size_t b = blocks - 1, g = c / blocks;  // when short_last, the last chunk of run g
      if (!short_last || c % blocks != blocks - 1) {
        const size_t u = short_last ? c - c / blocks : c;  // in the order of the blocks in twos
        const size_t whole = full / 2 * 2 * groups;      // chunks of whole twos
        b = u < whole ? u / (2 * groups) * 2 + u % 2 : full - 1;
        g = u < whole ? u % (2 * groups) / 2 : u - whole;
      }
      const size_t r0 = b * block, r1 = std::min(rows, r0 + block);
      const size_t p0 = 2 * (pairs * g / groups), p1 = g + 1 == groups ? panels : 2 * (pairs * (g + 1) / groups);
      DenseArgs part = args;
      part.x += r0 * part.ldx;
      part.rows = r1 - r0;
      part.y += r0 * part.ldy;
      part.residual += r0 * part.ldr;
      if (part.xp) part.xp += r0 * w.in;
      t.dense(part, p0, p1);
      // The last share of a block sees every other share's outputs.
      if (left[b].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      norm_rows(t, nw, y, w.out, r0, r1);
      out.rows(y, w.out, r0, r1);
    }
  });
}

void layer_norm(const Par& pool, const NormWeights& nw, float* x, size_t rows, size_t h, const Packed& out) {
  // A few microseconds for a typical text: a hand-off to the workers would
  // cost about as much as it saves.
  if (rows <= 64) {
    norm_rows(out.t, nw, x, h, 0, rows);
    out.rows(x, h, 0, rows);
    return;
  }
  // Chunks of whole blocks of packed rows.
  const size_t grain = out.xp ? out.t.row_block : 32;
  pool.loop(rows, grain, [&](size_t b, size_t e) {
    norm_rows(out.t, nw, x, h, b, e);
    out.rows(x, h, b, e);
  });
}

// One head's attention over the layer's q, k and v (side by side in
// `ws.qkv`, 3H to a row), its context packed for the next layer.
void run_head(const kernels::Table& t, const BertLayer& l, Workspace& ws, size_t n, size_t hd, const Packed& out) {
  const size_t H = l.all_heads, dh = l.head_width;
  // The scale is 1/sqrt(head width) in double, rounded to float.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
  kernels::HeadArgs a{ws.qkv + hd * dh,
                      ws.qkv + H + hd * dh,
                      ws.qkv + 2 * H + hd * dh,
                      3 * H, n, dh, scale, ws.mask,
                      ws.heads + hd * kernels::head_scratch_size(n, dh),
                      ws.ctx + hd * dh, H};
  // Packed, the head writes its context where the next layer reads it.
  if (out.xp) a.ctxp = out.xp + hd * dh * t.row_block;
  t.head(a, 0, n);
}

void attention(const Par& pool, const kernels::Table& t, const BertLayer& l, Workspace& ws, size_t n,
               const Packed& out) {
  pool.loop(l.heads, 1, [&](size_t b, size_t e) {
    for (size_t hd = b; hd < e; ++hd) run_head(t, l, ws, n, hd, out);
  });
}

// The query, key and value projections and the attention in one step, head
// by head: a chunk computes its head's columns of q, k and v and then its
// attention, on the thread that has them in its caches, instead of every
// head waiting for the whole projection: one meeting of the threads less per
// layer. Each output of the projection is computed as the whole layer
// computes it, so the bits are the same. Only when every head's columns are
// whole panels.
//
// `split` (a long text): q, k and v of a head are chunks of their own, and
// the one that finishes a head's three last runs its attention, so that the
// others can take over smaller pieces from a thread slowed by another
// process (a head whole held the step up by 200-700 us on a busy machine).
// `ws.left` has a counter per head.
bool heads_in_panels(const BertLayer& l) {
  return l.head_width % kernels::kPanel == 0 && l.all_heads % kernels::kPanel == 0;
}

void qkv_attention(const Par& pool, const kernels::Table& t, const BertLayer& l, Workspace& ws, const float* xp,
                   size_t n, const Packed& out, bool split) {
  const DenseWeights& w = l.qkv;
  const DenseArgs args{ws.h, n, w.in, w.in, w.packed.data(), w.bias.data(), w.out, nullptr, w.out,
                       ws.qkv, w.out, Epilogue::Bias, xp};
  const size_t H = l.all_heads, dh = l.head_width;
  const size_t per_head = dh / kernels::kPanel;
  const size_t parts = split ? 3 : 1;
  std::atomic<uint32_t>* left = ws.left.get();
  for (size_t hd = 0; hd < l.heads; ++hd) left[hd].store(static_cast<uint32_t>(parts), std::memory_order_relaxed);
  pool.loop(l.heads * parts, 1, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      // Parts 0, 1, 2: the head's columns of q, k, v.
      const size_t hd = c / parts, first = split ? c % parts : 0, last = split ? first + 1 : 3;
      for (size_t part = first; part < last; ++part) {
        const size_t p0 = (part * H + hd * dh) / kernels::kPanel;
        t.dense(args, p0, p0 + per_head);
      }
      // The last of a head's parts sees the others' columns.
      if (left[hd].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      run_head(t, l, ws, n, hd, out);
    }
  });
}

// The serial ends of a pass (the embeddings' sums, the mean pooling), the
// other threads waiting meanwhile: in fixed runs of sixteen, over buffers
// that do not overlap, so that the compiler can take several columns per
// instruction (value by value, the pooling and the final norm took some
// 50 us of a long text). Each value has the same operations in the same
// order.
void add_embeddings(const float* __restrict word, const float* __restrict pos, const float* __restrict type0,
                    float* __restrict h, size_t n) {
  size_t c = 0;
  for (; c + 16 <= n; c += 16)
    for (size_t j = c; j < c + 16; ++j) h[j] = (word[j] + pos[j]) + type0[j];
  for (; c < n; ++c) h[c] = (word[c] + pos[c]) + type0[c];
}

// s += row * w, value by value.
void add_weighted(const float* __restrict row, float w, float* __restrict s, size_t n) {
  size_t c = 0;
  for (; c + 16 <= n; c += 16)
    for (size_t j = c; j < c + 16; ++j) s[j] = s[j] + row[j] * w;
  for (; c < n; ++c) s[c] = s[c] + row[c] * w;
}

std::unexpected<EmbedError> tensor_error(std::string msg) {
  return std::unexpected(EmbedError::tensor(std::move(msg)));
}

// What the pass cannot take: the token ids and mask against the embedding
// tables. The lookups of the whole sequence as given, padding included.
Result<void> check_input(const BertEmbeddings& emb, std::span<const uint32_t> ids, std::span<const uint32_t> mask) {
  const size_t n = ids.size();
  if (n == 0) return tensor_error("empty token sequence: nothing to embed");
  if (mask.size() != n) return tensor_error("attention mask length differs from the token count");
  for (size_t t = 0; t < n; ++t)
    if (ids[t] >= emb.word.rows)
      return tensor_error("index " + std::to_string(ids[t]) + " out of range for word_embeddings of " +
                          std::to_string(emb.word.rows) + " rows");
  if (n > emb.position.rows)
    return tensor_error("index " + std::to_string(emb.position.rows) + " out of range for position_embeddings of " +
                        std::to_string(emb.position.rows) + " rows");
  if (emb.token_type.rows == 0)
    return tensor_error("index 0 out of range for token_type_embeddings of 0 rows");
  return {};
}

// The buffers of a pass over `m` rows, and the additive mask of its keys.
Result<void> make_workspace(Workspace& ws, const Par& pool, const EncoderWeights& w, const kernels::Table& table,
                            size_t m, std::span<const uint32_t> mask) {
  const size_t H = w.embeddings.word.width;
  const size_t I = w.layers.empty() ? 0 : w.layers[0].intermediate.out;
  const bool layers = !w.layers.empty(), packs = layers && table.row_block;
  // Rows per block of the layers that go by rows (as dense_norm has them).
  const size_t row_block = table.row_block ? table.row_block : 16;
  try {
    ws.carve({{&ws.h, m * H},
              {&ws.mask, round8(m)},
              {&ws.qkv, layers ? m * 3 * H : 0},
              {&ws.ctx, layers ? m * H : 0},
              {&ws.a, layers ? m * H : 0},
              {&ws.g, layers ? m * I : 0},
              {&ws.heads, layers ? w.layers[0].heads * kernels::head_scratch_size(m, w.layers[0].head_width) : 0},
              {&ws.xh, packs ? kernels::packed_rows_size(m, H, table.row_block) : 0},
              {&ws.xc, packs ? kernels::packed_rows_size(m, H, table.row_block) : 0},
              {&ws.xi, packs ? kernels::packed_rows_size(m, I, table.row_block) : 0}});
    // A counter per block of rows, or per head.
    const size_t counters = std::max((m + row_block - 1) / row_block, layers ? w.layers[0].heads : 0);
    ws.left.reset(new std::atomic<uint32_t>[counters]);
  } catch (const std::bad_alloc&) {
    return tensor_error("out of memory");
  }
#ifdef VMN_POISON_WORKSPACE
  ws.poison(pool);
#else
  (void)pool;
#endif
  for (size_t j = 0; j < m; ++j) ws.mask[j] = mask[j] == 1 ? 0.0f : kMasked;
  return {};
}

// Embeddings: (word + position) + token type 0, then normalised. A long
// text's rows are summed in the first layer norm's chunks, each thread
// normalising the rows it summed: summed first by the calling thread, its
// word rows (scattered over a 46 MB table) took some 115 us while the
// other threads waited.
void embed(const Par& pool, const kernels::Table& table, const BertEmbeddings& emb, std::span<const uint32_t> ids,
           size_t m, Workspace& ws, const Packed& xh, bool packs) {
  const size_t H = emb.word.width;
  const float* type0 = emb.token_type.data.data();
  const auto embed_rows = [&](size_t r0, size_t r1) {
    for (size_t t = r0; t < r1; ++t)
      add_embeddings(emb.word.data.data() + size_t{ids[t]} * H, emb.position.data.data() + t * H, type0,
                     ws.h + t * H, H);
  };
  if (pool.threads > 1 && m > 64) {
    pool.loop(m, packs ? table.row_block : 32, [&](size_t r0, size_t r1) {
      embed_rows(r0, r1);
      norm_rows(table, emb.norm, ws.h, H, r0, r1);
      xh.rows(ws.h, H, r0, r1);
    });
  } else {
    embed_rows(0, m);
    layer_norm(pool, emb.norm, ws.h, m, H, xh);
  }
}

// The encoder layers over the `m` rows in ws.h, which end there.
//
// A layer whose outputs are normalised goes by blocks of rows past 64 rows,
// however few the blocks (their shares of panels keep every thread busy); a
// shorter text's goes by panels, with its layer norm a step of its own. So
// does every text on one thread: there each panel's weights are read once
// for all the rows, where by blocks of rows the output layer's 2.4 MB of
// weights came from the last-level cache once per block.
void encode(const Par& pool, const kernels::Table& table, const EncoderWeights& w, size_t m, Workspace& ws,
            const Packed& xh, const Packed& xc, const Packed& xi, bool by_rows) {
  const size_t H = w.embeddings.word.width;
  const auto residual_norm = [&](const DenseWeights& dw, const float* x, const float* xp, float* y,
                                 const float* residual, const NormWeights& nw) {
    if (by_rows) return dense_norm(pool, table, dw, x, xp, m, y, residual, nw, xh, ws.left.get());
    dense(pool, table, dw, x, xp, m, y, Epilogue::BiasResidual, residual);
    layer_norm(pool, nw, y, m, H, xh);
  };
  for (const BertLayer& l : w.layers) {
    if (heads_in_panels(l)) {
      qkv_attention(pool, table, l, ws, xh.xp, m, xc, by_rows);
    } else {
      dense(pool, table, l.qkv, ws.h, xh.xp, m, ws.qkv, Epilogue::Bias);
      attention(pool, table, l, ws, m, xc);
    }
    residual_norm(l.attention_output, ws.ctx, xc.xp, ws.a, ws.h, l.attention_norm);
    dense(pool, table, l.intermediate, ws.a, xh.xp, m, ws.g, Epilogue::BiasGelu, nullptr, &xi);
    residual_norm(l.output, ws.g, xi.xp, ws.h, ws.a, l.output_norm);
  }
}

// The mean of the `m` rows of h (width H) that `mask` attends, into `out`.
void mean_pool(const Par& pool, const float* h, size_t m, size_t H, std::span<const uint32_t> mask, bool by_rows,
               std::vector<float>& out) {
  const std::vector<float> wt = mask_to_f32(mask);
  float count = -0.0f;
  for (float v : wt) count = count + v;
  const float divisor = count > 1.0f ? count : 1.0f;
  const float inv = static_cast<float>(1.0 / static_cast<double>(divisor));
  // Each column's sum runs over the rows in order; taking the rows one
  // after another (every column's sum a step further each) reads them in
  // place, where a column at a time read one value per row.
  //
  // A long text's columns go in runs of 32 over the threads: its rows were
  // last written on every core (the output layer's blocks), and the one
  // thread that summed them all waited on the other cores' caches row by
  // row while the others idled. Each run sums into a buffer of its own, so
  // that no two threads write one cache line at every row.
  constexpr size_t kRun = 32;
  const auto sum_columns = [&](size_t c0, size_t c1) {
    for (size_t r0 = c0; r0 < c1; r0 += kRun) {
      const size_t r1 = std::min(c1, r0 + kRun);
      alignas(64) float s[kRun] = {};
      for (size_t t = 0; t < m; ++t) add_weighted(h + t * H + r0, wt[t], s, r1 - r0);
      for (size_t c = r0; c < r1; ++c) out[c] = s[c - r0] * inv + 0.0f;
    }
  };
  if (by_rows) pool.loop(H, kRun, sum_columns);
  else sum_columns(0, H);
}

// `out` scaled to unit length.
Result<void> normalise(std::vector<float>& out) {
  float ss = 0.0f;
  for (float v : out) ss = ss + v * v;
  const float norm = std::sqrt(ss);
  // A zero or non-finite norm would make every value NaN (or zero): refused.
  if (!(norm > 0.0f) || !std::isfinite(norm))
    return tensor_error(std::string("cannot normalise the pooled vector: its norm is ") +
                        (norm == 0.0f ? "0" : "not finite"));
  for (float& v : out) v = v / norm;
  return {};
}

}  // namespace

std::vector<float> mask_to_f32(std::span<const uint32_t> mask) {
  std::vector<float> w(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) w[i] = mask[i] == 1 ? 1.0f : 0.0f;
  return w;
}

Result<std::vector<float>> forward(const EncoderWeights& w, std::span<const uint32_t> ids,
                                   std::span<const uint32_t> mask, Pooling pooling, ThreadPool& workers,
                                   bool spread) {
  // A pool confined to fewer CPUs than it has workers spreads a text over
  // only as many threads as CPUs: the others could only queue behind them.
  const Par pool{workers, spread ? std::min(workers.size(), workers.cpus()) : 1};
  const size_t n = ids.size();
  const size_t H = w.embeddings.word.width;
  VMN_TRY(check_input(w.embeddings, ids, mask));

  // Trailing positions that no token attends (right padding) change no real
  // row: their softmax weight is exactly 0 and their pooling weight 0. They
  // are left out, unless no position is attended at all.
  size_t m = n;
  while (m > 0 && mask[m - 1] != 1) --m;
  if (m == 0) m = n;

  const kernels::Table& table = kernels::table();
  Workspace ws;
  VMN_TRY(make_workspace(ws, pool, w, table, m, mask));
  const size_t I = w.layers.empty() ? 0 : w.layers[0].intermediate.out;
  const bool packs = !w.layers.empty() && table.row_block;
  // Every dense layer of hidden-size inputs reads them packed in xh, but the
  // attention output layer in xc, and the output layer in xi (or all as they
  // are, for kernels that want that).
  const Packed xh{table, packs ? ws.xh : nullptr, H};
  const Packed xc{table, packs ? ws.xc : nullptr, H};
  const Packed xi{table, packs ? ws.xi : nullptr, I};
  embed(pool, table, w.embeddings, ids, m, ws, xh, packs);
  const bool by_rows = pool.threads > 1 && m > 64;
  encode(pool, table, w, m, ws, xh, xc, xi, by_rows);

  std::vector<float> out(H);
  if (pooling == Pooling::Cls) {
    std::copy(ws.h, ws.h + H, out.begin());
  } else {
    mean_pool(pool, ws.h, m, H, mask, by_rows, out);
  }
  VMN_TRY(normalise(out));
  return out;
}

}  // namespace vmn::embed::bert
