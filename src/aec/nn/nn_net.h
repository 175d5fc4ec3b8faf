#ifndef REDEZUR_AEC_NN_NN_NET_H
#define REDEZUR_AEC_NN_NN_NET_H

#include <cstdint>

#include "aec/nn/nn_model.h"
#include "aec/nn/nn_packed_weights.h"

namespace redezur {
namespace aec {

// Input kinds of nn_net_run.
enum NnInputKind : int32_t {
  kNnInputFixed = 2,  // int32 with input_exponent fractional bits
  kNnInputFloat = 3,  // binary32
};

struct nn_layer_cursor {
  const int32_t* types;
  const int32_t* dims;
  const int32_t* fsmn_params;
  const int8_t* shifts;
  const uint8_t* biases;
  const uint8_t* weights;
  const int16_t* fsmn_coefs;
  const int16_t* sub_vector;
  // The layer's packed float weights; null when the model has none.
  const nn_packed_layer* packed;
};

struct nn_pass {
  int16_t* input;
  int16_t* output;
  int8_t* exponents;
  int8_t* frame_exponents;
  void* scratch_in;
  float* scratch_out;
  int16_t* ring_values;
  int8_t* ring_exponents;
  int32_t* ring_position;
  int32_t ring_length;
  int32_t frames;
  int32_t streams;
};

struct nn_layer_ops {
  int (*init)(void* instance, void* shared_scratch);
  int (*run)(void* instance, const nn_layer_cursor* cursor, nn_pass* pass);
  int (*reset)(void* instance);
  int (*delay)(void* instance);
};

struct nn_run_buffers {
  int16_t* pingpong;
  int32_t pingpong_size;
  int8_t* exponents;
  int8_t* frame_exponents;
  void* scratch_in;
  float* scratch_out;
  int16_t* ring_values;
  int8_t* ring_exponents;
  int32_t* ring_positions;
};

struct nn_fsmn_state {
  int16_t* memory;
  int8_t* memory_exponents;
  int16_t* window;
  int32_t* accumulator;
  int32_t filled;
  int32_t write_pos;
  int32_t delay;
  // Bound at creation: the layer's parameters and history length.
  int32_t params[4];
  int32_t dim;
  int32_t history;  // M, elements of history per stream
  int32_t streams;
};

struct nn_net {
  const nn_model* model;
  int32_t** input_scratch_slot;
  nn_layer_ops* ops;
  void** instances;
  nn_run_buffers buffers;
  int32_t max_frames;
  int32_t streams;
};

// Results of a run: frames rows per stream, stream after stream (the input
// is laid out the same way, frames x streams rows). Value j of row f is
// values[f * output_dim + j] * 2^-frame_exponents[f]; the exponents always lie
// in 0..31, so readers that take (exponent & 31) see the same values.
struct nn_output {
  int16_t* values;
  int8_t* frame_exponents;
  int32_t frames;
};

int nn_net_arena_size(const nn_model* model, int max_frames, int streams);
// Lays the net out in the caller's zeroed arena; returns the first byte after
// it, arena itself when an argument is null, null for an unusable model.
uint8_t* nn_net_create(nn_net** out_net, const nn_model* model, uint8_t* arena, int max_frames,
                       int streams);
int nn_net_state_size(const nn_model* model, int max_frames, int streams);
int nn_net_state_init(nn_net* net, const nn_model* model, uint8_t* state);
int nn_net_run(nn_net* net, const void* input, int input_exponent, int input_kind, int frames,
               nn_output* out);
int nn_net_reset(nn_net* net);
int nn_net_delay(const nn_net* net);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_NET_H
