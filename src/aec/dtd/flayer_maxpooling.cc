/*
 * Pools several rows into one by taking the largest value at each position, and wraps that as a
 * network layer with no parameters and no memory between calls. The sequential layer also calls
 * channel_max_pool directly at its fusion stack, without a record.
 */
#include <cfloat>
#include <cstdio>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace aec {
namespace {

int32_t Type(const void*) { return kFlMaxPooling; }
int32_t Ins(const void* l) { return static_cast<const fl_maxpooling*>(l)->numins; }
int32_t One(const void*) { return 1; }
int32_t Dims(const void* l) { return static_cast<const fl_maxpooling*>(l)->dims; }
int32_t Zero(const void*) { return 0; }
float* NoParams(const void*) { return nullptr; }
void SetParams(void*, float*) {}
void Forward(void* l, const fl_matrix* in, fl_matrix* out) {
  const auto* p = static_cast<const fl_maxpooling*>(l);
  channel_max_pool(in, p->numins, p->dims, out);
}
void Print(const void* l) {
  const auto* p = static_cast<const fl_maxpooling*>(l);
  RZ_LOGD("flayer", "MaxPooling\nnumins = %d\ndims = %d", p->numins, p->dims);
}
void Reset(void*) {}
void Free(void* l) { std::free(l); }

}  // namespace

void channel_max_pool(const fl_matrix* in, int32_t numins, int32_t dims, fl_matrix* out) {
  for (int32_t j = 0; j < dims; ++j) {
    float m = -FLT_MAX;
    // A column is read in full before its result is stored, so out may share row 0 with in. A NaN
    // compares false and is passed over; a column of nothing else gives -FLT_MAX.
    for (int32_t r = 0; r < numins; ++r) m = in->row[r][j] > m ? in->row[r][j] : m;
    out->row[0][j] = m;
  }
}

int maxpooling_create(int32_t numins, int32_t dims, fl_maxpooling** out) {
  if (numins < 1 || dims < 1) return kFlInvalid;
  auto* p = static_cast<fl_maxpooling*>(std::calloc(1, sizeof(fl_maxpooling)));
  if (p == nullptr) return kFlNoMemory;
  p->numins = numins;
  p->dims = dims;
  *out = p;
  return kFlOk;
}

// Filled by position: Zero serves both latency and numparams, Dims both widths.
void maxpooling_bind_ops(fl_maxpooling* layer, flayer_ops* ops) {
  *ops = flayer_ops{layer, Free, Type,     Ins,       One,     Dims,  Dims,
                    Zero,  Zero, NoParams, SetParams, Forward, Print, Reset};
}

}  // namespace aec
}  // namespace redezur
