/*
 * Estimates noise and speech levels from the RMS of fixed-size sample blocks and turns their ratio
 * into decibels. Gaps between a result's segments feed the noise average and the segments feed the
 * speech average. The sums persist from one result to the next until cleared, so later figures
 * reflect earlier audio too.
 */
#include "common/engine_core/vad/vad_snr.h"

#include <cmath>
#include <limits>

namespace deradudo {
namespace {

// Levels of the blocks that lie wholly inside the audio.
std::vector<float> BlockLevels(const std::vector<int16_t>& audio, int64_t first, int64_t n) {
  std::vector<float> levels;
  const int64_t size = static_cast<int64_t>(audio.size());
  for (int64_t j = 0; j < n; ++j) {
    const int64_t b = first + j * kVadSnrBlock;
    // Blocks advance through the audio, so once one runs past the end the later ones would too.
    if (b < 0 || b + kVadSnrBlock > size) break;
    float sum = 0.0f;
    for (int64_t i = b; i < b + kVadSnrBlock; ++i) {
      const float v = static_cast<float>(audio[static_cast<size_t>(i)]);
      sum += v * v;
    }
    levels.push_back(std::sqrt(sum / static_cast<float>(kVadSnrBlock)));
  }
  return levels;
}

float Mean(const std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  float s = 0.0f;
  for (float x : v) s += x;
  return s / static_cast<float>(v.size());
}

}  // namespace

float VadNoiseLevel(const std::vector<int16_t>& audio, int64_t first, int64_t n) {
  if (n <= 0) return 0.0f;
  const std::vector<float> levels = BlockLevels(audio, first, n);
  std::vector<float> quiet;
  int64_t loud = 0;
  for (float l : levels) {
    if (l < 200.0f) quiet.push_back(l);
    if (l > 500.0f) ++loud;
  }
  const int64_t q = static_cast<int64_t>(quiet.size());
  // Quiet blocks must outnumber loud ones and exceed 30% of the total. Of 10 blocks with 4 quiet
  // and 3 loud, only the 4 are averaged, which keeps stray loud blocks out of the noise level.
  if (loud<q&& static_cast<double>(q)> 0.3 * static_cast<double>(levels.size())) {
    return Mean(quiet);
  }
  return Mean(levels);
}

float VadSpeechLevel(const std::vector<int16_t>& audio, int64_t first, int64_t n) {
  if (n <= 0) return 0.0f;
  return Mean(BlockLevels(audio, first, n));
}

void VadSnrEstimate::AddNoise(float level) {
  // Zero also stands for a stretch without a whole block, so it must not pull the average down.
  if (level > 0.0f) {
    noise_sum_ += level;
    ++noise_count_;
  }
}

void VadSnrEstimate::AddSpeech(float level) {
  if (level > 0.0f) {
    speech_sum_ += level;
    ++speech_count_;
  }
}

void VadSnrEstimate::Clear() {
  noise_sum_ = 0.0f;
  noise_count_ = 0;
  speech_sum_ = 0.0f;
  speech_count_ = 0;
}

void VadSnrEstimate::Update(const std::vector<int16_t>& audio, int32_t r, int32_t snr_mode,
                            bool final, PimVadResult* result) {
  if (result == nullptr || result->snr == nullptr) return;
  PimVadSnrInfo* info = result->snr;
  const int64_t n = static_cast<int64_t>(audio.size());
  // Without segments all the audio counts as noise, and the running sums are left untouched.
  if (result->segment_count <= 0 || result->segments == nullptr) {
    *info = {VadNoiseLevel(audio, 0, n / kVadSnrBlock), 0.0f, -1.0f};
    return;
  }
  if (snr_mode == 0 || r <= 0) {
    *info = {-1.0f, -1.0f, -1.0f};
  } else {
    int64_t d = 0;
    for (int32_t k = 0; k < result->segment_count; ++k) {
      const PimVadSegment& s = result->segments[k];
      // d is the end of the previous segment in ms, so segments must be in time order. At 16
      // samples per ms, a gap from 200 to 500 starts at sample 3200 and spans 24 blocks; gaps of
      // 100 ms or less are skipped.
      if (s.start - d > 100)
        AddNoise(VadNoiseLevel(audio, r * d, (s.start - d) * r / kVadSnrBlock));
      d = s.end;
    }
    // The stretch after the last segment is treated as one more gap.
    if (n / r - d > 100) AddNoise(VadNoiseLevel(audio, r * d, (n - r * d) / kVadSnrBlock));
    for (int32_t k = 0; k < result->segment_count; ++k) {
      const PimVadSegment& s = result->segments[k];
      AddSpeech(VadSpeechLevel(audio, static_cast<int64_t>(r) * s.start,
                               static_cast<int64_t>(s.end - s.start) * r / kVadSnrBlock));
    }
    const float noise = noise_count_ > 0 ? noise_sum_ / static_cast<float>(noise_count_) : 0.0f;
    const float speech = speech_count_ > 0 ? speech_sum_ / static_cast<float>(speech_count_) : 0.0f;
    float ratio = 0.0f;
    // A level near zero would break the division or the logarithm, so fixed ratios stand in: no
    // speech gives -50 dB and no noise gives 50 dB.
    if (noise >= 1e-5f && speech >= 1e-5f) {
      ratio = speech / noise;
    } else if (noise >= 1e-5f) {
      ratio = 1e-5f;
    } else if (speech >= 1e-5f) {
      ratio = 1e5f;
    }
    const float db =
        ratio > 0.0f ? 10.0f * std::log10(ratio) : -std::numeric_limits<float>::infinity();
    *info = {noise, speech, db};
  }
  if (final) Clear();
}

}  // namespace deradudo
