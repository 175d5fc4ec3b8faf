#ifndef REDEZUR_AEC_NN_NN_PACKED_WEIGHTS_H
#define REDEZUR_AEC_NN_NN_PACKED_WEIGHTS_H

#include <cstdint>

namespace redezur {
namespace aec {

struct nn_model;

// Output units per group of a packed float layer.
constexpr int64_t kNnPackLanes = 8;

// A float or half affine layer's weights as binary32 in groups of
// kNnPackLanes output units: group g holds, for each input element k in
// order, the weights of units 8g .. 8g + 7, so one vector load feeds eight
// independent sums. Units past the layer's width weigh 0. biases holds the
// same groups of biases (0 for a layer without). Both are 64-byte aligned.
struct nn_packed_layer {
  float* weights;  // groups * in * kNnPackLanes floats, null for other types
  float* biases;   // groups * kNnPackLanes floats
  int64_t groups;
};

// Packs one float or half affine layer (type 1, 2, 4, 5, 7, 8, 10 or 11) of
// out rows of in weights as the model file holds them, and its out biases
// (null for a type without). False when memory runs out; free the layer's
// arrays with nn_packed_layers_free or std::free.
bool nn_pack_affine_layer(int32_t type, int64_t in, int64_t out, const uint8_t* weights,
                          const uint8_t* biases, nn_packed_layer* layer);

// Builds the packed copy of every float and half affine layer of a usable
// model (a model that fails nn_model_check is left without one). False only
// when memory runs out.
bool nn_model_pack_float_layers(nn_model* model);
void nn_packed_layers_free(nn_packed_layer* layers, int32_t count);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_PACKED_WEIGHTS_H
