#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_MEL_BANKS_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_MEL_BANKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

struct MelBanksOptions {
  int32_t num_bins = 23;
  float low_freq = 20.0f;
  float high_freq = 0.0f;  // <= 0: offset from Nyquist
  bool debug_mel = false;
};

// Triangular mel filters over the bins of a padded_length-point power
// spectrum; only each filter's non-zero weights are stored. Throws
// std::runtime_error for an odd length or a filter that gets no FFT bin.
class MelBanks {
 public:
  MelBanks(const MelBanksOptions& options, float sample_frequency, int32_t padded_length);

  int32_t NumBins() const { return num_bins_; }
  // energies[b] = sum of the filter's weights times power[first + j].
  void Compute(const float* power, float* energies) const;
  const std::vector<float>& CenterFrequencies() const { return center_freqs_; }
  uint32_t FirstIndex(int32_t bin) const { return bins_[static_cast<size_t>(bin)] & 0xFFFFu; }
  uint32_t NumWeights(int32_t bin) const { return (bins_[static_cast<size_t>(bin)] >> 16) + 1; }

  static float MelScale(float freq);

 private:
  std::vector<float> center_freqs_;
  [[maybe_unused]] uint8_t debug_ = 0;  // kept for the debug_mel option; nothing prints it yet
  int32_t num_bins_ = 0;
  // First FFT bin in bits 0-15, weight count minus one in bits 16-31.
  std::vector<uint32_t> bins_;
  std::vector<float> weights_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_MEL_BANKS_H
