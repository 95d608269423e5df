// The encoder's numeric kernels: dense layers over packed weights, one
// attention head, layer normalisation, GELU.
//
// Fixed arithmetic: layer normalisation sums each row in index order, the
// softmax sums its exponentials in index order and divides, GELU uses our
// fdlibm erff, all in float32 without contraction. Matrix products (dense
// layers, attention scores and context) use FMA where the CPU has it; their
// order of summation is fixed per kernel, and every output element is
// computed the same way whichever rows or panels a call covers, so results do
// not depend on how a pool splits the work.
//
// Kernels take preallocated buffers and do no allocation or locking.
// Thread-safety: pure functions over caller-owned memory; the dispatch table
// is chosen once (thread-safe static).
#pragma once

#include <cstddef>

namespace vmn::embed::kernels {

// Dense weights are packed in panels of kPanel output columns: panel p holds
// W[p * kPanel + c][k] at k * kPanel + c, zero past the last column.
constexpr size_t kPanel = 16;
size_t panel_count(size_t out);
size_t packed_size(size_t out, size_t in);
// `w` is (out, in) row-major; `dst` has packed_size(out, in) floats.
void pack_weight(const float* w, size_t out, size_t in, float* dst);

enum class Epilogue {
  Bias,          // y = x·Wᵀ + b
  BiasResidual,  // y = (x·Wᵀ + b) + r
  BiasGelu,      // y = GELU(x·Wᵀ + b)
};

// Inputs of a dense layer may be packed by rows for a table whose
// row_block is non-zero: blocks of row_block rows, each in × row_block
// floats with the block's rows side by side for every k (the slots of rows
// past the last are not written, and not read), so that a kernel finds every
// row's input at a fixed offset from one pointer.
size_t packed_rows_size(size_t rows, size_t in, size_t block);
void pack_rows(const float* x, size_t rows, size_t in, size_t ldx, size_t block, float* dst);

struct DenseArgs {
  const float* x;  // rows × in, leading dimension ldx
  size_t rows, in, ldx;
  const float* packed;  // pack_weight(W) for W of shape (out, in)
  const float* bias;    // out
  size_t out;
  const float* residual;  // rows × out, leading dimension ldr (BiasResidual)
  size_t ldr;
  float* y;  // rows × out, leading dimension ldy
  size_t ldy;
  Epilogue epilogue;
  const float* xp = nullptr;  // x as pack_rows(.., table().row_block) lays it out, or null
  // With xp: where the outputs go instead of y, as pack_rows(.., row_block)
  // would lay them out for a next layer (y then only holds partial sums);
  // the rows of a call start a block. Null: y.
  float* yp = nullptr;
};

// One attention head over n tokens: scores q·kᵀ, scaled and masked, the
// softmax, and the context p·v written to ctx (row i at ctx + i * ldc).
struct HeadArgs {
  const float* q;  // row i at q + i * ld, dh values; likewise k and v
  const float* k;
  const float* v;
  size_t ld, n, dh;
  float scale;
  const float* mask;  // n additive biases, one per key position
  float* scratch;     // head_scratch_size(n, dh) floats
  float* ctx;
  size_t ldc;
  // For a table whose row_block is non-zero: where the context goes instead
  // of ctx, as pack_rows(.., row_block) lays out rows of ldc values, from
  // the head's first column (value d of row i at ctxp + (i / row_block) *
  // row_block * ldc + d * row_block + i % row_block). Null: ctx.
  float* ctxp = nullptr;
};

// The scratch one head needs, for every table.
size_t head_scratch_size(size_t n, size_t dh);

struct Table {
  const char* name;
  // Output panels [p0, p1) of a dense layer, every row.
  void (*dense)(const DenseArgs& a, size_t p0, size_t p1);
  // Query rows [i0, i1) of one head.
  void (*head)(const HeadArgs& a, size_t i0, size_t i1);
  // Rows per block of DenseArgs::xp; 0 when `dense` reads x as it is.
  size_t row_block = 0;
  // pack_rows for this table's CPU, the same layout; null: pack_rows.
  void (*pack)(const float* x, size_t rows, size_t in, size_t ldx, size_t block, float* dst) = nullptr;
  // layer_norm_rows for this table's CPU, the same bits; null: layer_norm_rows.
  void (*norm)(const float* x, size_t h, const float* w, const float* b, float eps, float* y, size_t r0,
               size_t r1) = nullptr;
};

const Table& scalar_table();
// fdlibm's erff and expf over arrays with the AVX2 forms (needs AVX2 and FMA).
void erf_many_avx2(const float* in, float* out, size_t n);
void exp_many_avx2(const float* in, float* out, size_t n);
const Table& avx2_table();    // needs AVX2 and FMA
const Table& avx512_table();  // needs AVX-512F, AVX2 and FMA; same bits as avx2
bool have_avx2_fma();
bool have_avx512();
// The best table for this CPU; VMN_EMBED_KERNEL=scalar|avx2 narrows it.
const Table& table();

// Rows [r0, r1) of x (rows of h values, in place allowed) normalised:
// sums in index order, y = ((x - mu) * r) * w + b.
void layer_norm_rows(const float* x, size_t h, const float* w, const float* b, float eps, float* y,
                     size_t r0, size_t r1);

// x * ((erf(x * 0.70710677) + 1) * 0.5), erf by fdlibm's erff.
float gelu(float x);

// The softmax of one row in place: m = max, e = exp(x - m), S summed in
// index order, p = e / S.
void softmax_row(float* x, size_t n);

}  // namespace vmn::embed::kernels
