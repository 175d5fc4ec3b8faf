/*
 * Works out how much of each model array one layer consumes, from its type and dimensions.
 */
#include "aec/nn/nn_layer_table.h"

namespace redezur {
namespace aec {

NnLayerFootprint nn_layer_footprint(int32_t type, int64_t in, int64_t out, const int32_t* fsmn) {
  NnLayerFootprint f{0, 0, 0, 0, 0};
  if (nn_type_affine(type)) {
    static const int64_t kWeightBytes[3] = {1, 4, 2};
    f.weights = out * in * kWeightBytes[nn_affine_precision(type)];
    if (nn_type_has_bias(type)) f.biases = out * 4;
    if (nn_type_fixed(type)) f.shifts = out;
  } else if (type == 12) {
    f.shifts = 2;
    f.fsmn_params = 4;
    // Two bytes per coefficient: out 4 with fsmn[1] 3 and fsmn[3] 2 gives 4 * 5 * 2 = 40.
    f.fsmn_coefs = out * (static_cast<int64_t>(fsmn[1]) + fsmn[3]) * 2;
  } else if (type == 15) {
    f.shifts = 1;
  }
  return f;
}

}  // namespace aec
}  // namespace redezur
