#ifndef REDEZUR_AEC_NN_NN_MODEL_H
#define REDEZUR_AEC_NN_NN_MODEL_H

#include <cstdint>

namespace redezur {
namespace aec {

// Layer type codes of the compact network.
enum NnLayerType : int32_t {
  kNnFixedAffine = 0,
  kNnFloatAffine = 1,
  kNnHalfAffine = 2,
  kNnFixedLinear = 3,
  kNnFloatLinear = 4,
  kNnHalfLinear = 5,
  kNnFixedRelu = 6,
  kNnFloatRelu = 7,
  kNnHalfRelu = 8,
  kNnFixedSigmoid = 9,
  kNnFloatSigmoid = 10,
  kNnHalfSigmoid = 11,
  kNnFsmn = 12,
  kNnSkipSource = 13,
  kNnSkipAdd = 14,
  kNnVectorSubtract = 15,
};

// number_format of an all-float model, whose file carries no shift array.
constexpr int32_t kNnAllFloatFormat = 32;
constexpr int32_t kNnMaxNameLength = 127;

struct nn_input_norm {
  int32_t input_dim;
  int32_t* offset;  // input_dim elements or null
  int32_t offset_exponent;
  int32_t* scale;  // input_dim elements or null
  int32_t scale_shift;
};

// Index of each layer array in nn_layer_arrays::bytes.
enum NnArray {
  kNnTypes = 0,
  kNnDims,
  kNnFsmnParams,
  kNnShifts,
  kNnBiases,
  kNnWeights,
  kNnFsmnCoefs,
  kNnSubVector,
  kNnArrayCount
};

struct nn_packed_layer;

struct nn_layer_arrays {
  int32_t* types;
  int32_t* dims;
  int32_t* fsmn_params;
  int8_t* shifts;
  uint8_t* biases;   // int32 or binary32 per output unit
  uint8_t* weights;  // int8, binary32 or binary16 by layer type
  int16_t* fsmn_coefs;
  int16_t* sub_vector;
  // Byte length of each array as read from the file (0 when absent), so a
  // model can be checked against what its layers consume.
  int64_t bytes[kNnArrayCount];
  // Made at load: the float and half layers' weights regrouped for vector
  // sums (nn_packed_weights.h), one entry per layer; null when the model
  // cannot drive a network.
  nn_packed_layer* packed;
  int32_t packed_count;
};

struct nn_model {
  nn_input_norm* input_norm;  // null without a network section
  int32_t layer_count;
  nn_layer_arrays* arrays;  // null without a network section
  int32_t number_format;
  char* name;
};

// Reads a model file; null when the file is missing, short or malformed.
nn_model* nn_model_load(const char* path);
// 0, or -1 for a null model.
int nn_model_free(nn_model* model);
// dims[0] and dims[layer_count]; 0 for a null model or missing dims.
int32_t nn_model_input_dim(const nn_model* model);
int32_t nn_model_output_dim(const nn_model* model);

// Checks that a loaded model can drive a network: counts, array lengths,
// types and dimensions against each other. kNnModelUsable or a NnModelCheck
// code. The size queries and nn_net_create refuse models that fail it.
int nn_model_check(const nn_model* model);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_MODEL_H
