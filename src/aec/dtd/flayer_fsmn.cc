/*
 * Filters each channel over time with one coefficient per dimension and per remembered frame, and
 * adds the current frame itself. Each channel keeps a left memory of the current and past frames
 * and, when rorder is above zero, a right memory of newer frames, which delays the output by
 * rorder frames. Coefficients are shared by all channels and must be bound with fsmn_setparams
 * before fsmn_forward_rows runs. The memories carry over between calls until fsmn_reset clears
 * them.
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

int32_t Type(const void*) { return kFlFsmn; }
int32_t Chs(const void* l) { return static_cast<const fl_fsmn*>(l)->numchs; }
int32_t Dims(const void* l) { return static_cast<const fl_fsmn*>(l)->dims; }
int32_t Latency(const void* l) { return static_cast<const fl_fsmn*>(l)->rorder; }
int32_t Params(const void* l) { return fsmn_numparams(static_cast<const fl_fsmn*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_fsmn*>(l)->params; }
void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* f = static_cast<fl_fsmn*>(l);
  fsmn_forward_rows(f, in, out, f->numchs);
}
void Print(const void* l) {
  const auto* f = static_cast<const fl_fsmn*>(l);
  RZ_LOGD("flayer", "FSMN\nnumchs = %d\ndims = %d\nlorder = %d\nrorder = %d\nnumparams = %d",
          f->numchs, f->dims, f->lorder, f->right != nullptr ? f->rorder : 0, fsmn_numparams(f));
}

// Drops the oldest row and puts a copy of x in the newest.
void Push(fl_matrix* memory, const float* x, int32_t dims) {
  fl_matrix_rotate_up(memory);
  std::memcpy(memory->row[memory->rows - 1], x, static_cast<size_t>(dims) * 4);
}

// Coefficient row k meets memory row k, and memories run from oldest to newest, so the last row of
// lcoef weighs the current frame and the first row of rcoef the frame right after it.
void Accumulate(const fl_matrix& coef, const fl_matrix& memory, int32_t dims, float* y) {
  const FlKernels& kernels = fl_native_kernels();
  for (int32_t k = 0; k < memory.rows; ++k) {
    kernels.elementwise_fma(coef.row[k], memory.row[k], dims, y);
  }
}

}  // namespace

int fsmn_create(int32_t numchs, int32_t dims, int32_t lorder, int32_t rorder, int32_t /*lstride*/,
                int32_t /*rstride*/, fl_fsmn** out) {
  // The output is the newest left-memory row, so there is at least one.
  if (numchs < 1 || dims < 1 || lorder < 1 || rorder < 0) return kFlInvalid;
  auto* f = static_cast<fl_fsmn*>(std::calloc(1, sizeof(fl_fsmn)));
  if (f == nullptr) return kFlNoMemory;
  f->numchs = numchs;
  f->dims = dims;
  f->lorder = lorder;
  f->rorder = rorder;
  bool ok = fl_matrix_create(lorder, dims, true, &f->lcoef) == kFlOk &&
            fl_matrix_create(rorder, dims, true, &f->rcoef) == kFlOk;
  f->left = static_cast<fl_matrix*>(std::calloc(static_cast<size_t>(numchs), sizeof(fl_matrix)));
  ok = ok && f->left != nullptr;
  for (int32_t c = 0; ok && c < numchs; ++c) {
    ok = fl_matrix_create(lorder, dims, false, &f->left[c]) == kFlOk;
  }
  // right stays null when there is no look-ahead, and the forward, reset and free functions test
  // that pointer rather than rorder.
  if (ok && rorder > 0) {
    f->right = static_cast<fl_matrix*>(std::calloc(static_cast<size_t>(numchs), sizeof(fl_matrix)));
    ok = f->right != nullptr;
    for (int32_t c = 0; ok && c < numchs; ++c) {
      ok = fl_matrix_create(rorder, dims, false, &f->right[c]) == kFlOk;
    }
  }
  if (!ok) {
    fsmn_free(f);
    return kFlNoMemory;
  }
  *out = f;
  return kFlOk;
}

// One padded row per remembered frame: lorder 10 and rorder 2 give 12 rows, with rcoef starting at
// the eleventh.
int32_t fsmn_numparams(const fl_fsmn* f) { return (f->lorder + f->rorder) * fl_padded(f->dims); }

void fsmn_setparams(void* layer, float* params) {
  auto* f = static_cast<fl_fsmn*>(layer);
  f->params = params;
  fl_matrix_bind(&f->lcoef, params);
  if (f->rorder > 0) fl_matrix_bind(&f->rcoef, params + f->lorder * fl_padded(f->dims));
}

void fsmn_forward_rows(fl_fsmn* f, const fl_matrix* in, fl_matrix* out, int32_t rows) {
  for (int32_t c = 0; c < rows; ++c) {
    fl_matrix* left = &f->left[c];
    if (f->right != nullptr) {
      fl_matrix* right = &f->right[c];
      // The oldest look-ahead row becomes the current frame, and must be taken before the next
      // Push drops it. With rorder 2 and right holding frames 1 and 2, the arrival of frame 3
      // moves 1 into left and leaves 2 and 3 in right.
      Push(left, right->row[0], f->dims);
      Push(right, in->row[c], f->dims);
    } else {
      Push(left, in->row[c], f->dims);
    }
    float* y = out->row[c];
    // The input was copied into a memory before y is written, so in and out may be the same
    // matrix; the FSMNSele layer relies on this.
    std::memcpy(y, left->row[left->rows - 1], static_cast<size_t>(f->dims) * 4);
    Accumulate(f->lcoef, *left, f->dims, y);
    if (f->right != nullptr) Accumulate(f->rcoef, f->right[c], f->dims, y);
  }
}

// After a reset the first rorder calls still move zero rows into left, so the first new frame
// becomes the current one only on call rorder + 1.
void fsmn_reset(void* layer) {
  auto* f = static_cast<fl_fsmn*>(layer);
  for (int32_t c = 0; c < f->numchs; ++c) {
    fl_matrix_zero(&f->left[c]);
    if (f->right != nullptr) fl_matrix_zero(&f->right[c]);
  }
}

// Accepts a partly built layer from fsmn_create: either array may be null, and entries not reached
// are still zeroed by calloc.
void fsmn_free(void* layer) {
  auto* f = static_cast<fl_fsmn*>(layer);
  if (f == nullptr) return;
  for (int32_t c = 0; f->left != nullptr && c < f->numchs; ++c) fl_matrix_free(&f->left[c]);
  for (int32_t c = 0; f->right != nullptr && c < f->numchs; ++c) fl_matrix_free(&f->right[c]);
  std::free(f->left);
  std::free(f->right);
  fl_matrix_free(&f->lcoef);
  fl_matrix_free(&f->rcoef);
  std::free(f);
}

void fsmn_bind_ops(fl_fsmn* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,  fsmn_free, Type,           Chs,     Chs,   Dims,      Dims, Latency,
                    Params, GetParams, fsmn_setparams, Forward, Print, fsmn_reset};
}

}  // namespace aec
}  // namespace redezur
