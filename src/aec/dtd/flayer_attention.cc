/*
 * Pools recent frames by attention. Each input row is pushed into a ring of frames and scored by a
 * small tanh layer; each output row is then the average of its ring weighted by those scores.
 * Rings and scores persist between calls, so the output depends on earlier frames. The weights are
 * borrowed from an array bound through SetParams, which must happen before Forward.
 */
#include <cmath>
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

int32_t Type(const void*) { return kFlAttention; }
int32_t Ins(const void* l) { return static_cast<const fl_attention*>(l)->numins; }
int32_t Outs(const void* l) { return static_cast<const fl_attention*>(l)->numouts; }
int32_t Dim(const void* l) { return static_cast<const fl_attention*>(l)->dimfeat; }
int32_t NoLatency(const void*) { return 0; }
// Must match the layout SetParams walks: dimatt padded rows of w1, then b1, then w2, each padded.
int32_t NumParams(const fl_attention* a) {
  return a->dimatt * fl_padded(a->dimfeat) + 2 * fl_padded(a->dimatt);
}
int32_t Params(const void* l) { return NumParams(static_cast<const fl_attention*>(l)); }
float* GetParams(const void* l) { return static_cast<const fl_attention*>(l)->params; }

void SetParams(void* l, float* p) {
  auto* a = static_cast<fl_attention*>(l);
  // Kept by reference, so the caller's array must outlive the layer's use. If the padded dimfeat
  // is 40, dimatt is 8 and its padded size is also 8, b1 starts at 320, w2 at 328 and the total is
  // 336.
  a->params = p;
  fl_matrix_bind(&a->w1, p);
  p += a->dimatt * fl_padded(a->dimfeat);
  a->b1.data = p;
  a->w2.data = p + fl_padded(a->dimatt);
}

void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  auto* a = static_cast<fl_attention*>(l);
  const FlKernels& kernels = fl_native_kernels();
  for (int32_t i = 0; i < a->numins; ++i) {
    // With a single output, every input row goes into ring 0, one after another.
    const int32_t j = a->numouts == 1 ? 0 : i;
    fl_matrix& ring = a->frames[j];
    fl_matrix_rotate_up(&ring);
    std::memcpy(ring.row[ring.rows - 1], in->row[i], static_cast<size_t>(a->dimfeat) * 4);
    float* h = a->hidden.data;
    // The bias is loaded first because the kernel adds the matrix product onto what h already
    // holds.
    for (int32_t k = 0; k < a->dimatt; ++k) h[k] = a->b1.data[k];
    kernels.rows_fma(a->w1.row, a->dimatt, in->row[i], a->dimfeat, h);
    activation_apply_n(&a->tanh, h, a->dimatt);
    float s = 0.0f;
    const float* w2 = a->w2.data;
    kernels.rows_fma(&w2, 1, h, a->dimatt, &s);
    float* w = a->weights[j].data;
    // Scores shift by one along with the ring, so that w[t] keeps belonging to ring row t.
    std::memmove(w, w + 1, static_cast<size_t>(a->window - 1) * 4);
    // Storing the exponential makes every weight positive; the division by the total below
    // completes a softmax over the window.
    w[a->window - 1] = std::exp(s);
  }
  // Each output row is the ring's frames weighted by their scores.
  for (int32_t j = 0; j < a->numouts; ++j) {
    const fl_matrix& ring = a->frames[j];
    const float* w = a->weights[j].data;
    float* y = out->row[j];
    std::memset(y, 0, static_cast<size_t>(a->dimfeat) * 4);
    float total = 0.0f;
    for (int32_t t = 0; t < a->window; ++t) {
      total += w[t];
      kernels.scaled_fma(w[t], ring.row[t], a->dimfeat, y);
    }
    // The weights are normalised here and not in storage, because the total changes with each new
    // frame. Weights 1 and 3 become 0.25 and 0.75.
    const float inv = 1.0f / total;
    for (int32_t d = 0; d < a->dimfeat; ++d) y[d] *= inv;
  }
}

void Print(const void* l) {
  const auto* a = static_cast<const fl_attention*>(l);
  RZ_LOGD("flayer",
          "Attention\nnumins = %d\nnumouts = %d\ndimfeat = %d\ndimatt = %d\nattwsize = %d\n"
          "numparams = %d",
          a->numins, a->numouts, a->dimfeat, a->dimatt, a->window, NumParams(a));
}

void Reset(void*) {}

void Free(void* l) {
  auto* a = static_cast<fl_attention*>(l);
  if (a == nullptr) return;
  fl_matrix_free(&a->w1);
  fl_vector_free(&a->hidden);
  // The arrays may be null, or only partly filled, when attention_create fails.
  for (int32_t j = 0; a->weights != nullptr && j < a->numouts; ++j) fl_vector_free(&a->weights[j]);
  for (int32_t j = 0; a->frames != nullptr && j < a->numouts; ++j) fl_matrix_free(&a->frames[j]);
  std::free(a->weights);
  std::free(a->frames);
  // params is not freed, since the layer does not own it.
  std::free(a);
}

}  // namespace

int attention_create(int32_t numins, int32_t numouts, int32_t dimfeat, int32_t dimatt,
                     int32_t attwsize, fl_attention** out) {
  // Output row j pools input row j unless everything pools into one row.
  if (numins < 1 || numouts < 1 || (numouts != 1 && numouts != numins) || dimfeat < 1 ||
      dimatt < 1 || attwsize < 1) {
    return kFlInvalid;
  }
  auto* a = static_cast<fl_attention*>(std::calloc(1, sizeof(fl_attention)));
  if (a == nullptr) return kFlNoMemory;
  a->numins = numins;
  a->numouts = numouts;
  a->dimfeat = dimfeat;
  a->dimatt = dimatt;
  a->attwsize = attwsize;
  // One shared ring takes numins frames per call, so it needs that many times the slots to span
  // attwsize calls: 2 inputs and attwsize 5 give 10.
  a->window = numouts == 1 ? attwsize * numins : attwsize;
  // The result needs no check, because kFlTanh is within the accepted range.
  activation_create(kFlTanh, &a->tanh);
  bool ok = fl_matrix_create(dimatt, dimfeat, true, &a->w1) == kFlOk &&
            fl_vector_create(dimatt, true, &a->b1) == kFlOk &&
            fl_vector_create(dimatt, true, &a->w2) == kFlOk &&
            fl_vector_create(dimatt, false, &a->hidden) == kFlOk;
  a->weights =
      static_cast<fl_vector*>(std::calloc(static_cast<size_t>(numouts), sizeof(fl_vector)));
  a->frames = static_cast<fl_matrix*>(std::calloc(static_cast<size_t>(numouts), sizeof(fl_matrix)));
  ok = ok && a->weights != nullptr && a->frames != nullptr;
  for (int32_t j = 0; ok && j < numouts; ++j) {
    ok = fl_vector_create(a->window, false, &a->weights[j]) == kFlOk &&
         fl_matrix_create(a->window, dimfeat, false, &a->frames[j]) == kFlOk;
    // 1 is exp(0), the weight of a zero score. Slots not yet filled therefore still count in the
    // total until real frames replace them.
    for (int32_t t = 0; ok && t < a->window; ++t) a->weights[j].data[t] = 1.0f;
  }
  if (!ok) {
    Free(a);
    return kFlNoMemory;
  }
  *out = a;
  return kFlOk;
}

// The initialiser is positional and must follow the field order of flayer_ops. Dim appears twice
// because pooling leaves the feature width unchanged.
void attention_bind_ops(fl_attention* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer,     Free,   Type,      Ins,       Outs,    Dim,   Dim,
                    NoLatency, Params, GetParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
