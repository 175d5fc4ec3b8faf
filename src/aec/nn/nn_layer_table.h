#ifndef REDEZUR_AEC_NN_NN_LAYER_TABLE_H
#define REDEZUR_AEC_NN_NN_LAYER_TABLE_H

#include <cstdint>

namespace redezur {
namespace aec {

// How far one layer advances each array cursor, in bytes (fsmn_params in
// int32 entries). The checker, the size queries, creation and every run walk
// the layers with these same amounts.
struct NnLayerFootprint {
  int64_t weights;
  int64_t biases;
  int64_t shifts;
  int64_t fsmn_params;  // entries
  int64_t fsmn_coefs;
};

inline bool nn_type_known(int32_t type) { return type >= 0 && type <= 15; }
inline bool nn_type_affine(int32_t type) { return type >= 0 && type <= 11; }
inline bool nn_type_fixed(int32_t type) { return type == 0 || type == 3 || type == 6 || type == 9; }
// 0 fixed point, 1 binary32, 2 binary16 weights.
inline int nn_affine_precision(int32_t type) { return type % 3; }
inline bool nn_type_has_bias(int32_t type) {
  return nn_type_affine(type) && type != 3 && type != 4 && type != 5;
}

// fsmn must point at the layer's four FSMN parameters when type is 12.
NnLayerFootprint nn_layer_footprint(int32_t type, int64_t in, int64_t out, const int32_t* fsmn);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_LAYER_TABLE_H
