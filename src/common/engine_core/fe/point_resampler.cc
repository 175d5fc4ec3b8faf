/*
 * Interpolates uniformly sampled rows at arbitrary fixed times. The constructor does all filter
 * evaluation and stores one run of weights per point; Resample then needs just a dot product per
 * point and row, and changes no member.
 */
#include "common/engine_core/fe/point_resampler.h"

#include <algorithm>
#include <cmath>

#include "common/engine_core/fe/resample_filter.h"

namespace deradudo {

PointResampler::PointResampler(int32_t num_samples_in, float input_rate, float cutoff,
                               const std::vector<float>& points, int32_t num_zeros)
    : num_samples_in_(num_samples_in),
      input_rate_(input_rate),
      cutoff_(cutoff),
      num_zeros_(num_zeros) {
  // The negated comparisons also reject NaN, which a plain "<= 0" would let through.
  if (num_samples_in <= 0 || !(input_rate > 0.0f) || !(cutoff > 0.0f) || num_zeros <= 0 ||
      !(input_rate >= 2.0f * cutoff)) {
    RaiseCheckFailure();
  }
  const float width = static_cast<float>(num_zeros / (2.0 * cutoff));
  first_index_.resize(points.size());
  num_weights_.resize(points.size());
  weight_offset_.resize(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const float t = points[i];
    // The filter reaches width seconds to either side. With rate 4000, cutoff 1000 and 5 zeros,
    // width is 0.0025 s, so a point at 0.0051 s spans 10.4 to 30.4 and uses samples 11 to 30.
    int32_t first = static_cast<int32_t>(std::ceil(input_rate * (t - width)));
    int32_t last = static_cast<int32_t>(std::floor(input_rate * (t + width)));
    first = std::max(first, 0);
    last = std::min(last, num_samples_in - 1);
    first_index_[i] = first;
    // A point whose filter misses the grid altogether gets a count of 0, and its output is 0.
    num_weights_[i] = std::max(last - first + 1, 0);
    weight_offset_[i] = weights_.size();
    for (int32_t j = 0; j <= last - first; ++j) {
      const float dt = t - (first + j) / input_rate;
      // Dividing by the rate makes the sum approximate an integral over time, which keeps the
      // signal's level independent of the sampling density.
      weights_.push_back(ResampleFilter(dt, cutoff, num_zeros) / input_rate);
    }
  }
}

void PointResampler::Resample(const std::vector<float>& input, int32_t frames,
                              std::vector<float>* output) const {
  const size_t points = first_index_.size();
  if (frames < 0 ||
      input.size() != static_cast<size_t>(frames) * static_cast<size_t>(num_samples_in_)) {
    RaiseCheckFailure();
  }
  output->resize(static_cast<size_t>(frames) * points);
  for (size_t i = 0; i < points; ++i) {
    const float* w = weights_.data() + weight_offset_[i];
    const size_t count = static_cast<size_t>(num_weights_[i]);
    const size_t first = static_cast<size_t>(first_index_[i]);
    for (int32_t f = 0; f < frames; ++f) {
      const float* row = input.data() + static_cast<size_t>(f) * num_samples_in_ + first;
      float v = 0.0f;
      for (size_t j = 0; j < count; ++j) v += w[j] * row[j];
      (*output)[static_cast<size_t>(f) * points + i] = v;
    }
  }
}

}  // namespace deradudo
