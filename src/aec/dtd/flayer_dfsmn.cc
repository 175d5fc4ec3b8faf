/*
 * Runs a chain of stacks, each of which expands the input through a ReLU dense layer, projects it
 * down without bias and filters it over time with an FSMN. The first stack reads the caller's
 * input and later ones read out, which each stack overwrites with its result. Where a stack's
 * input and output widths match, its input is also added to its output, delayed to line up with
 * the FSMN's look-ahead. All stacks share the scratch matrices, so they must run one after
 * another.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

int32_t Type(const void*) { return kFlDfsmn; }
int32_t Chs(const void* l) { return static_cast<const fl_dfsmn*>(l)->numchs; }
int32_t DimIn(const void* l) { return static_cast<const fl_dfsmn*>(l)->dimins; }
int32_t DimOut(const void* l) { return static_cast<const fl_dfsmn*>(l)->dimouts; }
// Every stack's FSMN looks rorder frames ahead and the delays add up: 3 stacks with rorder 2 give
// 6 frames.
int32_t Latency(const void* l) {
  const auto* d = static_cast<const fl_dfsmn*>(l);
  return d->numstacks * d->rorder;
}

int32_t NumParams(const fl_dfsmn* d) {
  int32_t n = 0;
  for (int32_t s = 0; s < d->numstacks; ++s) {
    const fl_dfsmn_stack& st = d->stacks[s];
    n += dense_numparams(st.expand) + dense_numparams(st.project) + fsmn_numparams(st.fsmn);
  }
  return n;
}
int32_t Params(const void* l) { return NumParams(static_cast<const fl_dfsmn*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_dfsmn*>(l)->params; }

// Hands out the block stack by stack in the order expand, project, fsmn. Each step advances by the
// sub-layer's own count, so the total equals NumParams; changing the order changes the meaning of
// existing parameter data.
void SetParams(void* l, float* p) {
  auto* d = static_cast<fl_dfsmn*>(l);
  d->params = p;
  for (int32_t s = 0; s < d->numstacks; ++s) {
    fl_dfsmn_stack& st = d->stacks[s];
    dense_setparams(st.expand, p);
    p += dense_numparams(st.expand);
    dense_setparams(st.project, p);
    p += dense_numparams(st.project);
    fsmn_setparams(st.fsmn, p);
    p += fsmn_numparams(st.fsmn);
  }
}

void AddInto(fl_matrix* out, const fl_matrix& m, int32_t rows, int32_t dims) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t k = 0; k < dims; ++k) out->row[r][k] += m.row[r][k];
  }
}

void CopyRows(fl_matrix* dst, const fl_matrix& src, int32_t rows, int32_t dims) {
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(dst->row[r], src.row[r], static_cast<size_t>(dims) * 4);
  }
}

void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* d = static_cast<fl_dfsmn*>(l);
  for (int32_t s = 0; s < d->numstacks; ++s) {
    fl_dfsmn_stack& st = d->stacks[s];
    const fl_matrix* src = s == 0 ? in : out;
    // With dimins 40 and dimouts 64 the first stack has no skip path, but later stacks do, since
    // their input is already 64 wide.
    const bool skip = st.dimin == d->dimouts;
    // The input has to be saved first: from the second stack on, src is out, which
    // fsmn_forward_rows overwrites below.
    if (skip) CopyRows(&d->saved, *src, d->numchs, d->dimouts);
    dense_forward_rows(st.expand, src, &d->expand_out, d->numchs);
    dense_forward_rows(st.project, &d->expand_out, &d->project_out, d->numchs);
    fsmn_forward_rows(st.fsmn, &d->project_out, out, d->numchs);
    if (!skip) continue;
    if (d->rorder > 0 && st.skip != nullptr) {
      // The skip path waits rorder frames to meet the FSMN's look-ahead.
      fl_matrix oldest = st.skip[0];
      AddInto(out, oldest, d->numchs, d->dimouts);
      // Rotates the matrix headers rather than the samples, so each buffer stays owned by exactly
      // one slot. With rorder 2 and slots holding frames 5 and 6, frame 7 adds 5 to the output and
      // leaves 6 and 7. With rorder 1 the move covers zero bytes and the single slot is reused.
      std::memmove(st.skip, st.skip + 1, static_cast<size_t>(d->rorder - 1) * sizeof(fl_matrix));
      st.skip[d->rorder - 1] = oldest;
      CopyRows(&st.skip[d->rorder - 1], d->saved, d->numchs, d->dimouts);
    } else {
      AddInto(out, d->saved, d->numchs, d->dimouts);
    }
  }
}

void Print(const void* l) {
  const auto* d = static_cast<const fl_dfsmn*>(l);
  RZ_LOGD("flayer",
          "DFSMN\nnumchs = %d\ndimins = %d\ndimexpand = %d\ndimouts = %d\nlorder = %d\n"
          "rorder = %d\nnumstacks = %d\nnumparams = %d",
          d->numchs, d->dimins, d->dimexpand, d->dimouts, d->lorder, d->rorder, d->numstacks,
          NumParams(d));
}

// The skip delay lines must be cleared together with the FSMN memories, or old frames would be
// added to the new signal for the next rorder frames.
void Reset(void* l) {
  auto* d = static_cast<fl_dfsmn*>(l);
  for (int32_t s = 0; s < d->numstacks; ++s) {
    fsmn_reset(d->stacks[s].fsmn);
    for (int32_t k = 0; d->stacks[s].skip != nullptr && k < d->rorder; ++k) {
      fl_matrix_zero(&d->stacks[s].skip[k]);
    }
  }
}

// Also cleans up after a failed dfsmn_create, so it accepts null stacks, null sub-layers and a
// null skip array. The parameter block is not released here.
void Free(void* l) {
  auto* d = static_cast<fl_dfsmn*>(l);
  if (d == nullptr) return;
  for (int32_t s = 0; d->stacks != nullptr && s < d->numstacks; ++s) {
    fl_dfsmn_stack& st = d->stacks[s];
    dense_free(st.expand);
    dense_free(st.project);
    fsmn_free(st.fsmn);
    for (int32_t k = 0; st.skip != nullptr && k < d->rorder; ++k) fl_matrix_free(&st.skip[k]);
    std::free(st.skip);
  }
  std::free(d->stacks);
  fl_matrix_free(&d->expand_out);
  fl_matrix_free(&d->project_out);
  fl_matrix_free(&d->saved);
  std::free(d);
}

}  // namespace

int dfsmn_create(int32_t numchs, int32_t dimins, int32_t dimexpand, int32_t dimouts, int32_t lorder,
                 int32_t rorder, int32_t numstacks, fl_dfsmn** out) {
  if (numchs < 1 || dimins < 1 || dimexpand < 1 || dimouts < 1 || lorder < 1 || rorder < 0 ||
      numstacks < 1) {
    return kFlInvalid;
  }
  auto* d = static_cast<fl_dfsmn*>(std::calloc(1, sizeof(fl_dfsmn)));
  if (d == nullptr) return kFlNoMemory;
  *d =
      fl_dfsmn{numchs, dimins, dimexpand, dimouts, lorder, rorder, 0, nullptr, nullptr, {}, {}, {}};
  d->stacks = static_cast<fl_dfsmn_stack*>(
      std::calloc(static_cast<size_t>(numstacks), sizeof(fl_dfsmn_stack)));
  bool ok = d->stacks != nullptr;
  // Set only once the array exists, so Free never walks stacks that were not allocated.
  if (ok) d->numstacks = numstacks;
  int rc = kFlOk;
  for (int32_t s = 0; ok && s < numstacks; ++s) {
    fl_dfsmn_stack& st = d->stacks[s];
    st.dimin = s == 0 ? dimins : dimouts;
    rc = dense_create(numchs, st.dimin, dimexpand, 1, kFlRelu, &st.expand);
    if (rc == kFlOk) rc = dense_create(numchs, dimexpand, dimouts, 0, kFlLinear, &st.project);
    if (rc == kFlOk) rc = fsmn_create(numchs, dimouts, lorder, rorder, 1, 1, &st.fsmn);
    ok = rc == kFlOk;
    // Without look-ahead there is nothing to wait for, so skip stays null and Forward adds the
    // saved input directly.
    if (ok && st.dimin == dimouts && rorder >= 1) {
      st.skip =
          static_cast<fl_matrix*>(std::calloc(static_cast<size_t>(rorder), sizeof(fl_matrix)));
      ok = st.skip != nullptr;
      for (int32_t k = 0; ok && k < rorder; ++k) {
        ok = fl_matrix_create(numchs, dimouts, false, &st.skip[k]) == kFlOk;
      }
      if (!ok) rc = kFlNoMemory;
    }
  }
  ok = ok && fl_matrix_create(numchs, dimexpand, false, &d->expand_out) == kFlOk &&
       fl_matrix_create(numchs, dimouts, false, &d->project_out) == kFlOk &&
       fl_matrix_create(numchs, dimouts, false, &d->saved) == kFlOk;
  if (!ok) {
    Free(d);
    // rc is still kFlOk when the stack array or a scratch matrix could not be allocated, hence the
    // fallback to kFlNoMemory.
    return rc != kFlOk ? rc : kFlNoMemory;
  }
  *out = d;
  return kFlOk;
}

void dfsmn_bind_ops(fl_dfsmn* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,   Free,   Type,      Chs,       Chs,     DimIn, DimOut,
                    Latency, Params, GetParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
