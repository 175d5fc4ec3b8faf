/*
 * Turns float and half affine weights, stored one row per output unit, into interleaved binary32
 * groups of eight units. nn_model_pack_float_layers walks the layers in file order with running
 * positions into the weights, biases and FSMN parameters, and has nn_pack_affine_layer fill one
 * table entry per eligible layer. The model sees the table only once the whole walk has succeeded.
 */
#include "aec/nn/nn_packed_weights.h"

#include <cstdlib>
#include <cstring>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_layer_table.h"
#include "aec/nn/nn_model.h"

namespace redezur {
namespace aec {
namespace {

constexpr size_t kAlign = 64;

float* AlignedFloats(int64_t n) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 20 floats (80 bytes) become
  // 128.
  const size_t bytes = (static_cast<size_t>(n) * sizeof(float) + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, bytes);
  // The zero fill supplies the weights and biases of the unused lanes, and the biases of a layer
  // without any.
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<float*>(p);
}

float LoadWeight(const uint8_t* w, int precision, int64_t i) {
  if (precision == 1) {
    float v;
    std::memcpy(&v, w + i * 4, 4);
    return v;
  }
  uint16_t h;
  std::memcpy(&h, w + i * 2, 2);
  return nn_half_to_float(h);  // exact: every half is a binary32
}

}  // namespace

bool nn_pack_affine_layer(int32_t type, int64_t in, int64_t out, const uint8_t* weights,
                          const uint8_t* biases, nn_packed_layer* p) {
  const int precision = nn_affine_precision(type);
  p->groups = (out + kNnPackLanes - 1) / kNnPackLanes;
  p->weights = AlignedFloats(p->groups * in * kNnPackLanes);
  p->biases = AlignedFloats(p->groups * kNnPackLanes);
  if (p->weights == nullptr || p->biases == nullptr) return false;
  for (int64_t j = 0; j < out; ++j) {
    // Unit j goes to lane j % 8 of group j / 8. With in = 3 and out = 10, unit 9 starts at 1 * 3 *
    // 8 + 1 = 25, and its element k = 2 lands at 41 of 48.
    float* group = p->weights + (j / kNnPackLanes) * in * kNnPackLanes + j % kNnPackLanes;
    for (int64_t k = 0; k < in; ++k)
      group[k * kNnPackLanes] = LoadWeight(weights, precision, j * in + k);
    if (biases != nullptr) std::memcpy(&p->biases[j], biases + j * 4, 4);
  }
  return true;
}

bool nn_model_pack_float_layers(nn_model* model) {
  if (nn_model_check(model) != kNnModelUsable) return true;
  nn_layer_arrays* a = model->arrays;
  const int32_t n = model->layer_count;
  if (n < 1) return true;
  auto* layers =
      static_cast<nn_packed_layer*>(std::calloc(static_cast<size_t>(n), sizeof(nn_packed_layer)));
  if (layers == nullptr) return false;
  const uint8_t* weights = a->weights;
  const uint8_t* biases = a->biases;
  int64_t fsmn = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t type = a->types[i];
    const int64_t in = a->dims[i];
    const int64_t out = a->dims[i + 1];
    const NnLayerFootprint f =
        nn_layer_footprint(type, in, out, type == kNnFsmn ? a->fsmn_params + fsmn : nullptr);
    // Other layers keep their zeroed entry, whose null pointers std::free accepts.
    if (nn_type_affine(type) && nn_affine_precision(type) != 0 &&
        !nn_pack_affine_layer(type, in, out, weights, nn_type_has_bias(type) ? biases : nullptr,
                              &layers[i])) {
      nn_packed_layers_free(layers, n);
      return false;
    }
    // Skipped layers advance the positions too, otherwise the next layer would read the wrong
    // data.
    weights += f.weights;
    biases += f.biases;
    fsmn += f.fsmn_params;
  }
  a->packed = layers;
  a->packed_count = n;
  return true;
}

void nn_packed_layers_free(nn_packed_layer* layers, int32_t count) {
  if (layers == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(layers[i].weights);
    std::free(layers[i].biases);
  }
  std::free(layers);
}

}  // namespace aec
}  // namespace redezur
