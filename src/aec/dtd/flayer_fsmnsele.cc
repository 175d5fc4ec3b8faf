/*
 * Passes each input channel through two dense layers, an FSMN and a final dense layer, then either
 * keeps the channels apart or merges them into one by a maximum over channels. Time memory lives
 * only in the FSMN, so that alone sets the latency and needs resetting. Two scratch matrices carry
 * data between the steps and are reused within a single forward call. Parameters must be bound
 * through SetParams before the first forward call.
 */
#include <cstdio>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

int32_t Type(const void*) { return kFlFsmnSele; }
int32_t Ins(const void* l) { return static_cast<const fl_fsmnsele*>(l)->numins; }
int32_t Outs(const void* l) { return static_cast<const fl_fsmnsele*>(l)->numouts; }
int32_t DimIn(const void* l) { return static_cast<const fl_fsmnsele*>(l)->dimins; }
int32_t DimOut(const void* l) { return static_cast<const fl_fsmnsele*>(l)->dimouts; }
int32_t Latency(const void* l) { return static_cast<const fl_fsmnsele*>(l)->rorder; }
int32_t NumParams(const fl_fsmnsele* s) {
  return dense_numparams(s->dense1) + dense_numparams(s->dense2) + fsmn_numparams(s->fsmn) +
         dense_numparams(s->dense3);
}
int32_t Params(const void* l) { return NumParams(static_cast<const fl_fsmnsele*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_fsmnsele*>(l)->params; }

// The block holds dense1, dense2, fsmn and dense3 in that order, the order of the forward pass.
// Each count must be added before the next sub-layer is bound, and the sum has to stay equal to
// NumParams.
void SetParams(void* l, float* p) {
  auto* s = static_cast<fl_fsmnsele*>(l);
  s->params = p;
  dense_setparams(s->dense1, p);
  p += dense_numparams(s->dense1);
  dense_setparams(s->dense2, p);
  p += dense_numparams(s->dense2);
  fsmn_setparams(s->fsmn, p);
  p += fsmn_numparams(s->fsmn);
  dense_setparams(s->dense3, p);
}

void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* s = static_cast<fl_fsmnsele*>(l);
  dense_forward_rows(s->dense1, in, &s->work1, s->numins);
  dense_forward_rows(s->dense2, &s->work1, &s->work2, s->numins);
  // Runs in place on work2, which is allowed because the FSMN stores the input row before it
  // writes the output row.
  fsmn_forward_rows(s->fsmn, &s->work2, &s->work2, s->numins);
  // numouts is either 1 or numins, so in this branch out has a row for every input channel and
  // needs no pooling.
  if (s->numouts != 1) {
    dense_forward_rows(s->dense3, &s->work2, out, s->numins);
  } else {
    // work1 is free again by now and has the right width, since dense1 and dense3 both produce
    // dimouts values. The result cannot go straight to out, which has one row here while dense3
    // writes numins of them.
    dense_forward_rows(s->dense3, &s->work2, &s->work1, s->numins);
    channel_max_pool(&s->work1, s->numins, s->dimouts, out);
  }
}

void Print(const void* l) {
  const auto* s = static_cast<const fl_fsmnsele*>(l);
  RZ_LOGD("flayer",
          "FSMNSele\nnumins = %d\nnumouts = %d\ndimins = %d\ndimouts = %d\nlorder = %d\n"
          "rorder = %d\nnumparams = %d",
          s->numins, s->numouts, s->dimins, s->dimouts, s->lorder, s->rorder, NumParams(s));
}

void Reset(void* l) { fsmn_reset(static_cast<fl_fsmnsele*>(l)->fsmn); }

// Also serves a failed fsmnsele_create, where sub-layers not yet created are null; dense_free and
// fsmn_free return at once for those.
void Free(void* l) {
  auto* s = static_cast<fl_fsmnsele*>(l);
  if (s == nullptr) return;
  dense_free(s->dense1);
  dense_free(s->dense2);
  dense_free(s->dense3);
  fsmn_free(s->fsmn);
  fl_matrix_free(&s->work1);
  fl_matrix_free(&s->work2);
  std::free(s);
}

}  // namespace

int fsmnsele_create(int32_t numins, int32_t numouts, int32_t dimins, int32_t dimouts,
                    int32_t dimproj, int32_t lorder, int32_t rorder, fl_fsmnsele** out) {
  // With 4 inputs, numouts may be 1 or 4, but not 2. lorder and rorder are left to fsmn_create,
  // whose kFlInvalid reaches the caller through rc.
  if (numins < 1 || (numouts != 1 && numouts != numins) || dimins < 1 || dimouts < 1 ||
      dimproj < 1) {
    return kFlInvalid;
  }
  auto* s = static_cast<fl_fsmnsele*>(std::calloc(1, sizeof(fl_fsmnsele)));
  if (s == nullptr) return kFlNoMemory;
  *s = fl_fsmnsele{numins,  numouts, dimins,  dimouts, dimproj, lorder, rorder,
                   nullptr, nullptr, nullptr, nullptr, nullptr, {},     {}};
  // Each step runs only while rc is kFlOk, so the first failure is the code returned.
  int rc = dense_create(numins, dimins, dimouts, 1, kFlRelu, &s->dense1);
  if (rc == kFlOk) rc = dense_create(numins, dimouts, dimproj, 0, kFlLinear, &s->dense2);
  if (rc == kFlOk) rc = fsmn_create(numins, dimproj, lorder, rorder, 1, 1, &s->fsmn);
  if (rc == kFlOk) rc = dense_create(numins, dimproj, dimouts, 1, kFlRelu, &s->dense3);
  if (rc == kFlOk && (fl_matrix_create(numins, dimouts, false, &s->work1) != kFlOk ||
                      fl_matrix_create(numins, dimproj, false, &s->work2) != kFlOk)) {
    rc = kFlNoMemory;
  }
  if (rc != kFlOk) {
    Free(s);
    return rc;
  }
  *out = s;
  return kFlOk;
}

void fsmnsele_bind_ops(fl_fsmnsele* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,   Free,   Type,      Ins,       Outs,    DimIn, DimOut,
                    Latency, Params, GetParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
