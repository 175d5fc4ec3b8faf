/*
 * Applies one fully connected layer to each channel row: bias plus weights times input, then the
 * activation. dense_create allocates the layer without values, dense_setparams points it at a
 * parameter block, and dense_forward_rows may run only after that. dense_bind_ops exposes the same
 * functions through the untyped table, while composite layers call them directly.
 */
#include <cstdio>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_kernels.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

int32_t Type(const void*) { return kFlDense; }
int32_t Chs(const void* l) { return static_cast<const fl_dense*>(l)->numchs; }
int32_t DimIn(const void* l) { return static_cast<const fl_dense*>(l)->dimins; }
int32_t DimOut(const void* l) { return static_cast<const fl_dense*>(l)->dimouts; }
int32_t NoLatency(const void*) { return 0; }
int32_t Params(const void* l) { return dense_numparams(static_cast<const fl_dense*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_dense*>(l)->params; }
void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* d = static_cast<fl_dense*>(l);
  dense_forward_rows(d, in, out, d->numchs);
}
void Print(const void* l) {
  const auto* d = static_cast<const fl_dense*>(l);
  RZ_LOGD("flayer",
          "Dense\nnumchs = %d\ndimins = %d\ndimouts = %d\nhasbias = %d\nact = %d\n"
          "numparams = %d",
          d->numchs, d->dimins, d->dimouts, d->hasbias ? 1 : 0, activation_type(&d->act),
          dense_numparams(d));
}
void NoReset(void*) {}

}  // namespace

int dense_create(int32_t numchs, int32_t dimins, int32_t dimouts, int32_t hasbias, int32_t act,
                 fl_dense** out) {
  if (numchs < 1 || dimins < 1 || dimouts < 1) return kFlInvalid;
  fl_activation a;
  if (activation_create(act, &a) != kFlOk) return kFlInvalid;
  auto* d = static_cast<fl_dense*>(std::calloc(1, sizeof(fl_dense)));
  if (d == nullptr) return kFlNoMemory;
  d->numchs = numchs;
  d->dimins = dimins;
  d->dimouts = dimouts;
  d->hasbias = hasbias != 0;
  d->act = a;
  // Weights and bias are created without values of their own; dense_setparams supplies them. On
  // failure dense_free takes the half-built layer, which works because calloc zeroed whatever was
  // not reached.
  if (fl_matrix_create(dimouts, dimins, true, &d->w) != kFlOk ||
      fl_vector_create(d->hasbias ? dimouts : 0, true, &d->bias) != kFlOk) {
    dense_free(d);
    return kFlNoMemory;
  }
  *out = d;
  return kFlOk;
}

// Counts floats, padding each row separately: 3 units with bias take three padded rows of dimins
// plus one padded run of 3. Composite layers advance their parameter pointer by this count, so it
// must match the layout dense_setparams reads.
int32_t dense_numparams(const fl_dense* d) {
  return d->dimouts * fl_padded(d->dimins) + (d->hasbias ? fl_padded(d->dimouts) : 0);
}

void dense_setparams(void* layer, float* params) {
  auto* d = static_cast<fl_dense*>(layer);
  d->params = params;
  fl_matrix_bind(&d->w, params);
  if (d->hasbias) d->bias.data = params + d->dimouts * fl_padded(d->dimins);
}

// Every row uses the same weights. in and out must not share rows, because y is overwritten before
// the input row is read.
void dense_forward_rows(fl_dense* d, const fl_matrix* in, fl_matrix* out, int32_t rows) {
  const FlKernels& k = fl_native_kernels();
  for (int32_t r = 0; r < rows; ++r) {
    float* y = out->row[r];
    // rows_fma adds to what y already holds, so y needs a defined start even without a bias.
    for (int32_t j = 0; j < d->dimouts; ++j) y[j] = d->hasbias ? d->bias.data[j] : 0.0f;
    k.rows_fma(d->w.row, d->dimouts, in->row[r], d->dimins, y);
    activation_apply_n(&d->act, y, d->dimouts);
  }
}

void dense_free(void* layer) {
  auto* d = static_cast<fl_dense*>(layer);
  if (d == nullptr) return;
  fl_matrix_free(&d->w);
  fl_vector_free(&d->bias);
  std::free(d);
}

void dense_bind_ops(fl_dense* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,           dense_free, Type,      Chs,    Chs,
                    DimIn,           DimOut,     NoLatency, Params, GetParams,
                    dense_setparams, Forward,    Print,     NoReset};
}

}  // namespace aec
}  // namespace redezur
