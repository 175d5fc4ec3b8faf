#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_POINT_RESAMPLER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_POINT_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// Evaluates band-limited signals given on a regular grid of samples at a
// fixed list of points (seconds from the first sample). Near the grid's
// ends a point's filter is cut short. Failed checks throw
// std::runtime_error with an empty text.
class PointResampler {
 public:
  PointResampler(int32_t num_samples_in, float input_rate, float cutoff,
                 const std::vector<float>& points, int32_t num_zeros);

  int32_t NumSamplesIn() const { return num_samples_in_; }
  int32_t NumPoints() const { return static_cast<int32_t>(first_index_.size()); }
  // input: frames rows of NumSamplesIn() values; output: frames rows of
  // NumPoints() values, resized to fit.
  void Resample(const std::vector<float>& input, int32_t frames, std::vector<float>* output) const;

  int32_t FirstIndex(int32_t point) const { return first_index_[static_cast<size_t>(point)]; }
  int32_t NumWeights(int32_t point) const { return num_weights_[static_cast<size_t>(point)]; }
  const float* Weights(int32_t point) const {
    return weights_.data() + weight_offset_[static_cast<size_t>(point)];
  }

 private:
  int32_t num_samples_in_;
  // The filter's settings, kept beside the weights they made.
  [[maybe_unused]] float input_rate_;
  [[maybe_unused]] float cutoff_;
  [[maybe_unused]] int32_t num_zeros_;
  std::vector<int32_t> first_index_;
  // All points' weights in one array (one allocation, not one per point).
  std::vector<int32_t> num_weights_;
  std::vector<size_t> weight_offset_;
  std::vector<float> weights_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_POINT_RESAMPLER_H
