#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_STREAM_RESAMPLER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_STREAM_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// Band-limited resampling of a stream between two integer rates. State is
// kept between chunks, so the output does not depend on how the input was
// cut as long as only the last chunk is flushed. Failed checks throw
// std::runtime_error with an empty text.
class StreamResampler {
 public:
  StreamResampler(int32_t input_rate, int32_t output_rate, float cutoff, int32_t num_zeros);

  // Every output sample the stream so far allows; flush closes the stream
  // (input past its end counts as zeros) and resets for a new one.
  void Resample(const float* input, int64_t n, bool flush, std::vector<float>* output);
  void Reset();
  // Output samples the first n input samples of a stream give.
  int64_t GetNumOutputSamples(int64_t n, bool flush) const;

  int32_t NumWeights(int32_t phase) const {
    return static_cast<int32_t>(weights_[static_cast<size_t>(phase)].size());
  }
  int32_t FirstIndex(int32_t phase) const { return first_index_[static_cast<size_t>(phase)]; }
  const std::vector<float>& Weights(int32_t phase) const {
    return weights_[static_cast<size_t>(phase)];
  }
  int32_t NumPhases() const { return output_samples_in_unit_; }
  const std::vector<float>& Remainder() const { return remainder_; }

 private:
  void SetRemainder(const float* input, int64_t n);

  int32_t input_rate_;
  int32_t output_rate_;
  float cutoff_;
  int32_t num_zeros_;
  int32_t input_samples_in_unit_ = 0;
  int32_t output_samples_in_unit_ = 0;
  std::vector<int32_t> first_index_;
  std::vector<std::vector<float>> weights_;
  int64_t input_sample_offset_ = 0;
  int64_t output_sample_offset_ = 0;
  std::vector<float> remainder_;
  std::vector<float> old_remainder_;  // scratch of SetRemainder
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_STREAM_RESAMPLER_H
