/*
 * Runs a chain of stacks, each a projection, an FSMN memory and an expansion back to the input
 * width, and can merge the input rows into one partway. Up to and including the fusion stack the
 * work is done on all rows; a maximum over the rows then leaves one row for the rest. Creation and
 * Forward must agree on this split, and parameters are bound in the order project, fsmn, expand.
 * The stacks share two work matrices, and Reset touches only the FSMN parts.
 */
#include <cstdio>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

bool FusionValid(const fl_seqfsmn* s) {
  return s->fusionlayer >= 0 && s->fusionlayer < s->numstacks;
}
// Compared unsigned: a negative fusion index keeps every stack on all rows.
bool AllRows(const fl_seqfsmn* s, int32_t i) {
  // With fusionlayer 1, stacks 0 and 1 take all rows and stack 2 takes one. A fusionlayer of -1
  // becomes 4294967295, which no stack index exceeds.
  return static_cast<uint32_t>(i) <= static_cast<uint32_t>(s->fusionlayer);
}

int32_t Type(const void*) { return kFlSequentialFsmn; }
int32_t Ins(const void* l) { return static_cast<const fl_seqfsmn*>(l)->numins; }
int32_t Outs(const void* l) {
  const auto* s = static_cast<const fl_seqfsmn*>(l);
  return FusionValid(s) ? 1 : s->numins;
}
int32_t Dim(const void* l) { return static_cast<const fl_seqfsmn*>(l)->dimlinear; }
// Right orders add up along the chain: 3 stacks with rorder 2 report 6.
int32_t Latency(const void* l) {
  const auto* s = static_cast<const fl_seqfsmn*>(l);
  return s->numstacks * s->rorder;
}
int32_t NumParams(const fl_seqfsmn* s) {
  int32_t n = 0;
  for (int32_t i = 0; i < s->numstacks; ++i) {
    n +=
        dense_numparams(s->project[i]) + fsmn_numparams(s->fsmn[i]) + dense_numparams(s->expand[i]);
  }
  return n;
}
int32_t Params(const void* l) { return NumParams(static_cast<const fl_seqfsmn*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_seqfsmn*>(l)->params; }

void SetParams(void* l, float* p) {
  auto* s = static_cast<fl_seqfsmn*>(l);
  s->params = p;
  for (int32_t i = 0; i < s->numstacks; ++i) {
    // p moves on by the count each part reports, so this order fixes how the weights are laid out
    // in the model.
    dense_setparams(s->project[i], p);
    p += dense_numparams(s->project[i]);
    fsmn_setparams(s->fsmn[i], p);
    p += fsmn_numparams(s->fsmn[i]);
    dense_setparams(s->expand[i], p);
    p += dense_numparams(s->expand[i]);
  }
}

void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* s = static_cast<fl_seqfsmn*>(l);
  const bool fused = FusionValid(s);
  // With a fusion stack, the stacks up to it work on the input rows in place.
  auto* in_rows = const_cast<fl_matrix*>(in);
  for (int32_t i = 0; i < s->numstacks; ++i) {
    const fl_matrix* src;
    fl_matrix* dst;
    int32_t rows = s->numins;
    if (!fused) {
      // Without fusion the first stack reads the input and later ones rework out in place, leaving
      // in unchanged.
      src = i == 0 ? in : out;
      dst = out;
    } else if (AllRows(s, i)) {
      src = in_rows;
      dst = in_rows;
    } else {
      // Rebound on each pass because out is the caller's and can differ between calls. Row 0 holds
      // the pooled maximum when the first of these stacks reads it.
      s->out_row.row[0] = out->row[0];
      src = &s->out_row;
      dst = &s->out_row;
      rows = 1;
    }
    // Source and destination may be the same matrix: the projection has consumed src into work1
    // before the expansion writes dst from work2.
    dense_forward_rows(s->project[i], src, &s->work1, rows);
    fsmn_forward_rows(s->fsmn[i], &s->work1, &s->work2, rows);
    dense_forward_rows(s->expand[i], &s->work2, dst, rows);
    if (fused && i == s->fusionlayer) channel_max_pool(in_rows, s->numins, s->dimlinear, out);
  }
}

void Print(const void* l) {
  const auto* s = static_cast<const fl_seqfsmn*>(l);
  RZ_LOGD("flayer",
          "SequentialFSMN\nnumins = %d\nnumouts = %d\ndimlinear = %d\ndimproj = %d\n"
          "lorder = %d\nrorder = %d\nnumstacks = %d\nfusionlayer = %d\nnumparams = %d",
          s->numins, Outs(s), s->dimlinear, s->dimproj, s->lorder, s->rorder, s->numstacks,
          s->fusionlayer, NumParams(s));
}

void Reset(void* l) {
  auto* s = static_cast<fl_seqfsmn*>(l);
  for (int32_t i = 0; i < s->numstacks; ++i) fsmn_reset(s->fsmn[i]);
}

void Free(void* l) {
  auto* s = static_cast<fl_seqfsmn*>(l);
  if (s == nullptr) return;
  for (int32_t i = 0; i < s->numstacks; ++i) {
    if (s->project != nullptr) dense_free(s->project[i]);
    if (s->fsmn != nullptr) fsmn_free(s->fsmn[i]);
    if (s->expand != nullptr) dense_free(s->expand[i]);
  }
  std::free(s->project);
  std::free(s->fsmn);
  std::free(s->expand);
  fl_matrix_free(&s->work1);
  fl_matrix_free(&s->work2);
  fl_matrix_free(&s->out_row);
  std::free(s);
}

}  // namespace

int seqfsmn_create(int32_t numins, int32_t dimlinear, int32_t dimproj, int32_t lorder,
                   int32_t rorder, int32_t numstacks, int32_t fusionlayer, fl_seqfsmn** out) {
  if (numins < 1 || dimlinear < 1 || dimproj < 1 || lorder < 1 || rorder < 0 || numstacks < 1) {
    return kFlInvalid;
  }
  auto* s = static_cast<fl_seqfsmn*>(std::calloc(1, sizeof(fl_seqfsmn)));
  if (s == nullptr) return kFlNoMemory;
  *s = fl_seqfsmn{numins,  dimlinear, dimproj, lorder, rorder, 0,  fusionlayer, nullptr,
                  nullptr, nullptr,   nullptr, {},     {},     {}, {}};
  const size_t n = static_cast<size_t>(numstacks);
  s->project = static_cast<fl_dense**>(std::calloc(n, sizeof(fl_dense*)));
  s->fsmn = static_cast<fl_fsmn**>(std::calloc(n, sizeof(fl_fsmn*)));
  s->expand = static_cast<fl_dense**>(std::calloc(n, sizeof(fl_dense*)));
  int rc = s->project && s->fsmn && s->expand ? kFlOk : kFlNoMemory;
  // The record starts with numstacks 0 and takes the count once all three arrays exist; entries
  // not built yet stay null for Free.
  if (rc == kFlOk) s->numstacks = numstacks;
  for (int32_t i = 0; rc == kFlOk && i < numstacks; ++i) {
    // Stacks past the fusion point are made for one row, matching the rows value in Forward.
    const int32_t chs = AllRows(s, i) ? numins : 1;
    rc = dense_create(chs, dimlinear, dimproj, 0, kFlLinear, &s->project[i]);
    if (rc == kFlOk) rc = fsmn_create(chs, dimproj, lorder, rorder, 1, 1, &s->fsmn[i]);
    if (rc == kFlOk) rc = dense_create(chs, dimproj, dimlinear, 1, kFlRelu, &s->expand[i]);
  }
  // out_row is a view: it gets a row pointer but no storage, and Forward binds it.
  if (rc == kFlOk && (fl_matrix_create(numins, dimproj, false, &s->work1) != kFlOk ||
                      fl_matrix_create(numins, dimproj, false, &s->work2) != kFlOk ||
                      fl_matrix_create(1, dimlinear, true, &s->out_row) != kFlOk)) {
    rc = kFlNoMemory;
  }
  if (rc != kFlOk) {
    Free(s);
    return rc;
  }
  *out = s;
  return kFlOk;
}

void seqfsmn_bind_ops(fl_seqfsmn* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,   Free,   Type,      Ins,       Outs,    Dim,   Dim,
                    Latency, Params, GetParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
