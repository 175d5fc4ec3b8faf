#ifndef REDEZUR_AEC_MASK_MASK_STAGE_H
#define REDEZUR_AEC_MASK_MASK_STAGE_H

#include <cstdint>
#include <vector>

#include "aec/mask/mask_fbank.h"
#include "aec/nn/nn_model.h"
#include "aec/nn/nn_net.h"

namespace redezur {
namespace aec {

struct mask_synthesis {
  std::vector<float> window;      // Hamming of the frame length
  std::vector<float> inv_energy;  // hop values
  int32_t overlaps;
  int32_t ola_pos[2];
  std::vector<float> ola[2];  // overlaps slots of hop samples each
};

struct mask_stage_info {
  const char* model_name;
  int32_t frame_bytes;
  int32_t frame_bytes_again;
  int32_t hop_bytes;
  int32_t mask_bytes;
  float gain_floor;
  int32_t rate;
  int32_t channels;
  mask_fbank_config fbank;
};

// A speech-enhancement stage: log-mel features every hop, a compact network
// giving a spectral mask, masking and overlap-add resynthesis.
struct mask_stage {
  mask_fbank* fbank;
  nn_net* net;
  const nn_model* model;  // not owned
  std::vector<uint8_t> arena;
  void (*fft_forward)(float* output, float* input);
  void (*fft_inverse)(float* output, float* input);
  int32_t mask_dim;
  std::vector<float> work;
  std::vector<float> features;
  mask_synthesis synthesis;
  float gain_floor;
  float powers[2];
  int32_t rate;
  int32_t channels;
  int32_t block;
  int32_t hop;
  std::vector<int16_t> hop_buffer;
  int32_t hop_fill;
  std::vector<int16_t> signal_ring;
  int32_t ring_len, ring_write, ring_read;
  int32_t started;
  std::vector<int16_t> out_ring[2];
  int32_t out_len, out_write, out_read;
  bool ready;  // buffers match the filter bank's configuration
};

// Null for a null model, an unsupported rate (8000 has no signal path), a
// network whose input is not a whole number of bands or whose mask does not
// cover the spectrum, or when memory runs out.
mask_stage* mask_stage_create(const nn_model* model, int32_t rate);
int mask_stage_configure(mask_stage* stage, const mask_fbank_config* config);
int mask_stage_set_powers(mask_stage* stage, float p0, float p1);
int mask_stage_get_info(const mask_stage* stage, mask_stage_info* info);
// in: channels consecutive blocks of rate / 100 samples; out: one block.
// in and out may be the same buffer.
int mask_stage_process(mask_stage* stage, const int16_t* in, int16_t* out);
int mask_stage_process2(mask_stage* stage, const int16_t* in, int16_t* out0, int16_t* out1);
int mask_stage_free(mask_stage* stage);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_MASK_MASK_STAGE_H
