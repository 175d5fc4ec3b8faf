#ifndef REDEZUR_AEC_MASK_MASK_FBANK_H
#define REDEZUR_AEC_MASK_MASK_FBANK_H

#include <cstdint>
#include <vector>

namespace redezur {
namespace aec {

// Nine 4-byte fields, in this order.
// Configuration refused: a value out of range or a frame the stage cannot run.
constexpr int kMaskConfigRefused = -1;

struct mask_fbank_config {
  int32_t low_freq;
  int32_t frame_ms;
  int32_t shift_ms;
  int32_t dither;  // low byte used
  float preemph;
  int32_t num_bins;
  int32_t delta_order;
  int32_t delta_window;
  float energy_floor;
};

// Log-mel filter bank over 16-bit hops of one or more channels.
struct mask_fbank {
  int32_t rate;
  int32_t channels;
  int8_t dither;
  float energy_floor;
  uint32_t seed;
  int32_t frame_len;
  float inv_frame_len;
  int32_t shift;
  int32_t fft_size;
  int32_t num_bins;
  std::vector<int16_t> frames;  // frame_len per channel
  int32_t fill;
  float preemph;
  std::vector<float> window;
  void (*fft)(float* output, float* input);
  int32_t low_freq;
  std::vector<int32_t> bin_ranges;  // first bin low 16 bits, last - first high 16 bits
  std::vector<float> bin_weights;
  int32_t input_dim;
  float* scratch_in;  // fft_size floats each, in the caller's work area
  float* scratch_out;
  // Regression deltas, on when delta_order and delta_window are positive:
  // each channel's bins are followed by delta_order orders of deltas, every
  // order the deltas of the one before, over frames t - delta_half ..
  // t + delta_half (the first frame stands in for those before it). The
  // features come out delta_order x delta_half frames late.
  int32_t delta_order;  // 0 without deltas
  int32_t delta_window;
  int32_t delta_half;
  float delta_norm;                  // 1 / (2 x sum of k^2, k = 1 .. delta_half)
  int32_t delta_depth;               // frames kept of each order
  std::vector<float> delta_history;  // per order, a ring of frames of channels x bins
  std::vector<int64_t> delta_count;  // frames made of each order
};

mask_fbank* mask_fbank_create(int32_t rate, int32_t input_dim);
// 0, or -1 for invalid values (the caller keeps shift_ms <= frame_ms). With
// deltas the network's input is channels x num_bins x (delta_order + 1), and
// a delta_window below 3 (no frame on either side) is refused.
int mask_fbank_configure(mask_fbank* fbank, const mask_fbank_config* config);
// Binds the two FFT buffers (8 x fft_size bytes in all).
void mask_fbank_bind_scratch(mask_fbank* fbank, float* scratch);
// hop: channels consecutive runs of shift samples. Number of channels that
// produced features (0 while filling, and while deltas wait for the frames
// after theirs), -1 for null arguments.
int mask_fbank_process(mask_fbank* fbank, const int16_t* hop, float* features);
int mask_fbank_get_config(const mask_fbank* fbank, mask_fbank_config* config);
void mask_fbank_free(mask_fbank* fbank);
int32_t mask_fbank_scratch_bytes(const mask_fbank* fbank);
int32_t mask_fbank_input_bytes(const mask_fbank* fbank);
int32_t mask_fbank_output_bytes(const mask_fbank* fbank);
// Frames the delta stage holds the features back (0 without it).
int32_t mask_fbank_delay(const mask_fbank* fbank);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_MASK_MASK_FBANK_H
