#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_layer_table.h"
#include "aec/nn/nn_model.h"

namespace redezur {
namespace aec {
namespace {

// Bounds that keep every size product well inside 64 bits; real models are
// a few hundred units wide.
constexpr int32_t kMaxDim = 1 << 20;
constexpr int32_t kMaxLayers = 1 << 16;
constexpr int32_t kMaxFsmnParam = 1 << 12;
// Elements carry 8-bit exponents; the input steps take differences of the
// offset's exponent and the input's, which must stay inside an int.
constexpr int32_t kMinExponent = -128;
constexpr int32_t kMaxExponent = 127;

int CheckFsmn(const int32_t* p, int32_t in, int32_t out) {
  if (in != out) return kNnModelBadShape;
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 0 || p[i] > kMaxFsmnParam) return kNnModelBadShape;
  }
  int64_t left = static_cast<int64_t>(p[0]) * p[1];
  int64_t right = static_cast<int64_t>(p[2]) * p[3];
  // The centre frame is window frame left - 1 and the memory must hold at
  // least one frame.
  if (left < 1 || left + right < 2) return kNnModelBadShape;
  return kNnModelUsable;
}

}  // namespace

int nn_model_check(const nn_model* model) {
  if (model == nullptr || model->input_norm == nullptr || model->arrays == nullptr) {
    return kNnModelNoNetwork;
  }
  const nn_layer_arrays& a = *model->arrays;
  const nn_input_norm& norm = *model->input_norm;
  const int32_t n = model->layer_count;
  if (a.dims == nullptr || (n > 0 && a.types == nullptr)) return kNnModelNoNetwork;
  if (n < 0 || n > kMaxLayers) return kNnModelBadCounts;
  if (a.bytes[kNnDims] != (static_cast<int64_t>(n) + 1) * 4) return kNnModelBadCounts;
  if (a.bytes[kNnTypes] != static_cast<int64_t>(n) * 4) return kNnModelBadCounts;
  for (int32_t i = 0; i <= n; ++i) {
    if (a.dims[i] < 1 || a.dims[i] > kMaxDim) return kNnModelBadCounts;
  }
  if (norm.input_dim != a.dims[0]) return kNnModelBadCounts;
  if (norm.offset_exponent < kMinExponent || norm.offset_exponent > kMaxExponent) {
    return kNnModelBadExponent;
  }

  NnLayerFootprint total{0, 0, 0, 0, 0};
  int64_t sub_vector_needed = 0;
  bool skip_open = false;
  int fsmn_in_skip = 0;
  int32_t skip_dim = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t type = a.types[i];
    const int32_t in = a.dims[i];
    const int32_t out = a.dims[i + 1];
    if (!nn_type_known(type)) return kNnModelUnknownType;
    const int32_t* fsmn = nullptr;
    if (type == kNnFsmn) {
      if ((total.fsmn_params + 4) * 4 > a.bytes[kNnFsmnParams]) return kNnModelArraySize;
      fsmn = a.fsmn_params + total.fsmn_params;
      int rc = CheckFsmn(fsmn, in, out);
      if (rc != kNnModelUsable) return rc;
      if (skip_open) ++fsmn_in_skip;
    }
    if ((type == kNnSkipSource || type == kNnSkipAdd || type == kNnVectorSubtract) && in != out) {
      return kNnModelBadShape;
    }
    if (type == kNnSkipSource) {
      if (skip_open) return kNnModelBadSkip;
      skip_open = true;
      fsmn_in_skip = 0;
      skip_dim = in;
    } else if (type == kNnSkipAdd) {
      // The ring is sized for one FSMN layer's look-ahead; the add must see
      // frames of the width that went in.
      if (!skip_open || fsmn_in_skip != 1 || in != skip_dim) return kNnModelBadSkip;
      skip_open = false;
    }
    if (type == kNnVectorSubtract && in > sub_vector_needed) sub_vector_needed = in;
    NnLayerFootprint f = nn_layer_footprint(type, in, out, fsmn);
    total.weights += f.weights;
    total.biases += f.biases;
    total.shifts += f.shifts;
    total.fsmn_params += f.fsmn_params;
    total.fsmn_coefs += f.fsmn_coefs;
  }
  if (skip_open) return kNnModelBadSkip;
  if (total.shifts > 0 && model->number_format == kNnAllFloatFormat) return kNnModelArraySize;
  if (a.bytes[kNnWeights] != total.weights || a.bytes[kNnBiases] != total.biases ||
      a.bytes[kNnShifts] != total.shifts || a.bytes[kNnFsmnParams] != total.fsmn_params * 4 ||
      a.bytes[kNnFsmnCoefs] != total.fsmn_coefs || a.bytes[kNnSubVector] < sub_vector_needed * 2) {
    return kNnModelArraySize;
  }
  return kNnModelUsable;
}

}  // namespace aec
}  // namespace redezur
