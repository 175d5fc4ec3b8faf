/*
 * Runs one gated recurrent step per call for each channel, with weights shared by all channels and
 * one state row per channel. The reset gate scales the recurrent part of the candidate, and the
 * update gate then blends the candidate with the old state; the result is both the new state and
 * the output. SetParams must bind the weights first, and it rewrites part of the block it is
 * given. State carries over between calls until Reset clears it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_kernels.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

int32_t Type(const void*) { return kFlGru; }
int32_t Chs(const void* l) { return static_cast<const fl_gru*>(l)->numchs; }
int32_t DimIn(const void* l) { return static_cast<const fl_gru*>(l)->dimins; }
int32_t DimOut(const void* l) { return static_cast<const fl_gru*>(l)->dimouts; }
int32_t NoLatency(const void*) { return 0; }

// With dimouts 4 this is 12 padded rows of dimins, 12 padded rows of dimouts and 6 padded bias
// vectors, the same order in which SetParams walks the block.
int32_t NumParams(const fl_gru* g) {
  return 3 * g->dimouts * fl_padded(g->dimins) + 3 * g->dimouts * fl_padded(g->dimouts) +
         6 * fl_padded(g->dimouts);
}
int32_t Params(const void* l) { return NumParams(static_cast<const fl_gru*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_gru*>(l)->params; }

void SetParams(void* l, float* p) {
  auto* g = static_cast<fl_gru*>(l);
  g->params = p;
  const int32_t wsize = g->dimouts * fl_padded(g->dimins);
  const int32_t usize = g->dimouts * fl_padded(g->dimouts);
  const int32_t bsize = fl_padded(g->dimouts);
  fl_matrix* ws[3] = {&g->w_z, &g->w_r, &g->w_n};
  for (fl_matrix* w : ws) {
    fl_matrix_bind(w, p);
    p += wsize;
  }
  fl_matrix* us[3] = {&g->u_z, &g->u_r, &g->u_n};
  for (fl_matrix* u : us) {
    fl_matrix_bind(u, p);
    p += usize;
  }
  fl_vector* bs[6] = {&g->b_z, &g->b_r, &g->b_n, &g->c_z, &g->c_r, &g->c_n};
  for (fl_vector* b : bs) {
    b->data = p;
    p += bsize;
  }
  // The gates' recurrent biases fold into the input biases, in place, so
  // binding the same memory again gives the same result.
  for (int32_t j = 0; j < g->dimouts; ++j) {
    // The block must be writable because of this fold. b_n and c_n stay separate, since Forward
    // multiplies c_n by the reset gate before it adds b_n.
    g->b_z.data[j] += g->c_z.data[j];
    g->b_r.data[j] += g->c_r.data[j];
    g->c_z.data[j] = 0.0f;
    g->c_r.data[j] = 0.0f;
  }
}

// y = b + W x + U h, each sum in order with fused multiply-adds.
void Gate(const FlKernels& k, const fl_matrix& w, const fl_matrix& u, const float* b,
          const float* x, int32_t nx, const float* h, int32_t nh, float* y) {
  for (int32_t j = 0; j < w.rows; ++j) y[j] = b[j];
  k.rows_fma(w.row, w.rows, x, nx, y);
  k.rows_fma(u.row, w.rows, h, nh, y);
}

// in and out must not share rows: y is filled with the candidate while x is still needed for w_n
// and for the update gate.
void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* g = static_cast<fl_gru*>(l);
  const int32_t n = g->dimouts;
  // Both gate buffers hold a single channel and are computed afresh for each one, so nothing
  // passes between channels through them.
  float* r = g->gate_r.data;
  float* z = g->work.data;
  const FlKernels& k = fl_native_kernels();
  for (int32_t c = 0; c < g->numchs; ++c) {
    const float* x = in->row[c];
    float* h = g->state.row[c];
    float* y = out->row[c];
    Gate(k, g->w_r, g->u_r, g->b_r.data, x, g->dimins, h, n, r);
    activation_apply_n(&g->gate, r, n);
    // y = r * (U_n h + c_n) + b_n, then + W_n x, each sum in order.
    for (int32_t j = 0; j < n; ++j) y[j] = g->c_n.data[j];
    k.rows_fma(g->u_n.row, n, h, n, y);
    // The reset gate must scale the recurrent sum before the input part is added, because it
    // governs only what comes from the old state.
    for (int32_t j = 0; j < n; ++j) y[j] = r[j] * y[j] + g->b_n.data[j];
    k.rows_fma(g->w_n.row, n, x, g->dimins, y);
    activation_apply_n(&g->act, y, n);
    // h still has to be the previous state here, so the update gate is computed before the blend
    // overwrites it.
    Gate(k, g->w_z, g->u_z, g->b_z.data, x, g->dimins, h, n, z);
    activation_apply_n(&g->gate, z, n);
    // A gate of 1 keeps the old state and 0 takes the candidate: with h = 2, y = 1 and z = 0.25
    // the new state is 1 + 0.25 * 1 = 1.25.
    for (int32_t j = 0; j < n; ++j) h[j] = y[j] + z[j] * (h[j] - y[j]);
    // The state keeps its own copy, so later changes to the output row do not disturb the
    // recurrence.
    std::memcpy(y, h, static_cast<size_t>(n) * 4);
  }
}

void Print(const void* l) {
  const auto* g = static_cast<const fl_gru*>(l);
  RZ_LOGD("flayer", "GRU\nnumchs = %d\ndimins = %d\ndimouts = %d\nact = %d\nnumparams = %d",
          g->numchs, g->dimins, g->dimouts, activation_type(&g->act), NumParams(g));
}

void Reset(void* l) { fl_matrix_zero(&static_cast<fl_gru*>(l)->state); }

// The six bias vectors are not released, because they only point into the bound parameter block.
void Free(void* l) {
  auto* g = static_cast<fl_gru*>(l);
  if (g == nullptr) return;
  fl_matrix* ms[7] = {&g->w_z, &g->w_r, &g->w_n, &g->u_z, &g->u_r, &g->u_n, &g->state};
  for (fl_matrix* m : ms) fl_matrix_free(m);
  fl_vector_free(&g->work);
  fl_vector_free(&g->gate_r);
  std::free(g);
}

}  // namespace

int gru_create(int32_t numchs, int32_t dimins, int32_t dimouts, int32_t act, fl_gru** out) {
  if (numchs < 1 || dimins < 1 || dimouts < 1) return kFlInvalid;
  fl_activation a, gate;
  // Checked before anything is allocated, so this return has nothing to clean up.
  if (activation_create(act, &a) != kFlOk) return kFlInvalid;
  activation_create(kFlSigmoid, &gate);
  auto* g = static_cast<fl_gru*>(std::calloc(1, sizeof(fl_gru)));
  if (g == nullptr) return kFlNoMemory;
  g->numchs = numchs;
  g->dimins = dimins;
  g->dimouts = dimouts;
  g->act = a;
  g->gate = gate;
  bool ok = true;
  fl_matrix* ws[3] = {&g->w_z, &g->w_r, &g->w_n};
  // Once one creation fails, the rest are skipped and stay zeroed from calloc, which lets Free run
  // over the whole layer.
  for (fl_matrix* w : ws) ok = ok && fl_matrix_create(dimouts, dimins, true, w) == kFlOk;
  fl_matrix* us[3] = {&g->u_z, &g->u_r, &g->u_n};
  for (fl_matrix* u : us) ok = ok && fl_matrix_create(dimouts, dimouts, true, u) == kFlOk;
  ok = ok && fl_matrix_create(numchs, dimouts, false, &g->state) == kFlOk;
  ok = ok && fl_vector_create(dimouts, false, &g->work) == kFlOk;
  ok = ok && fl_vector_create(dimouts, false, &g->gate_r) == kFlOk;
  if (!ok) {
    Free(g);
    return kFlNoMemory;
  }
  *out = g;
  return kFlOk;
}

void gru_bind_ops(fl_gru* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,     Free,   Type,      Chs,       Chs,     DimIn, DimOut,
                    NoLatency, Params, GetParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
