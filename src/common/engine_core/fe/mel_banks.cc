/*
 * Builds triangular filters spaced evenly on the mel scale and applies them to a power spectrum.
 * The constructor lays the weights of all filters end to end in weights_ and records in bins_
 * where each filter starts and how many weights it has. Compute walks both in the same order, so
 * the order in which filters are stored must not change.
 */
#include "common/engine_core/fe/mel_banks.h"

#include <cmath>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

// Uses the natural logarithm, so 700 Hz maps to 1127 ln 2, about 781 mel. The centre frequencies
// in the constructor use the inverse of this formula, so the two must change together.
float MelBanks::MelScale(float freq) { return 1127.0f * std::log(1.0f + freq / 700.0f); }

MelBanks::MelBanks(const MelBanksOptions& options, float sample_frequency, int32_t padded_length)
    : debug_(options.debug_mel ? 1 : 0), num_bins_(options.num_bins) {
  const int32_t num_bins = options.num_bins;
  if (num_bins < 3) DERADUDO_LOG("Error") << "Must have at least 3 mel bins";
  if (padded_length % 2 != 0 || padded_length <= 0) {
    DERADUDO_KALDI_ERR("padded window length " << padded_length << " must be even");
  }
  // The bin at Nyquist is left out: 512 points use bins 0 to 255.
  const int32_t num_fft_bins = padded_length / 2;
  const float nyquist = 0.5f * sample_frequency;
  const float low = options.low_freq;
  // With a Nyquist of 8000, a high_freq of 0 means 8000 and -400 means 7600.
  const float high = options.high_freq > 0.0f ? options.high_freq : nyquist + options.high_freq;
  if (!(low >= 0.0f && low < nyquist && high > 0.0f && high <= nyquist && low < high)) {
    DERADUDO_LOG("Error") << "Bad values in options: low-freq " << low << " and high-freq " << high
                          << " vs. nyquist " << nyquist;
  }
  const float fft_bin_width = sample_frequency / static_cast<float>(padded_length);
  const float mel_low = MelScale(low);
  const float mel_high = MelScale(high);
  // Neighbouring triangles overlap by half, so N filters need N + 1 steps. For 23 filters from 20
  // to 8000 Hz, a step is about 117 mel.
  const float delta = (mel_high - mel_low) / static_cast<float>(num_bins + 1);
  for (int32_t b = 0; b < num_bins; ++b) {
    const float left = mel_low + static_cast<float>(b) * delta;
    const float center = mel_low + static_cast<float>(b + 1) * delta;
    const float right = mel_low + static_cast<float>(b + 2) * delta;
    center_freqs_.push_back(700.0f * (std::exp(center / 1127.0f) - 1.0f));
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t j = 0; j < num_fft_bins; ++j) {
      const float mel = MelScale(fft_bin_width * static_cast<float>(j));
      // Strict comparisons leave out the edges, where the weight would be zero. The mel scale
      // rises steadily, so the chosen bins are contiguous.
      if (mel > left && mel < right) {
        const float w =
            mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        if (first < 0) first = j;
        last = j;
        weights_.push_back(w);
      }
    }
    if (first < 0) {
      DERADUDO_KALDI_ERR("mel bin " << b << " receives no FFT bin; too many mel bins (" << num_bins
                                    << ") for " << padded_length << " FFT points");
    }
    // Bins 5 to 8 are packed as 5 | (3 << 16), which NumWeights turns back into 4. Bin indexes
    // must fit in 16 bits.
    bins_.push_back(static_cast<uint32_t>(first) | (static_cast<uint32_t>(last - first) << 16));
  }
}

void MelBanks::Compute(const float* power, float* energies) const {
  const float* w = weights_.data();
  for (int32_t b = 0; b < num_bins_; ++b) {
    const uint32_t first = FirstIndex(b);
    const uint32_t n = NumWeights(b);
    float e = 0.0f;
    for (uint32_t j = 0; j < n; ++j) e += w[j] * power[first + j];
    // Moves on to the next filter's weights, which works only because the filters are visited in
    // storage order.
    w += n;
    energies[b] = e;
  }
}

}  // namespace deradudo
