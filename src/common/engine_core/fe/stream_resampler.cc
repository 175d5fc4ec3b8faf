/*
 * Converts a chunked stream between two integer rates using weights precomputed for one repeating
 * unit of output positions. Each Resample call works out how many outputs are now possible,
 * computes the new ones from the chunk and the saved tail of earlier input, then saves a new tail
 * and advances both offsets. Flushing emits the rest and returns the object to its initial state.
 */
#include "common/engine_core/fe/stream_resampler.h"

#include <cmath>
#include <numeric>

#include "common/engine_core/fe/resample_filter.h"

namespace deradudo {

StreamResampler::StreamResampler(int32_t input_rate, int32_t output_rate, float cutoff,
                                 int32_t num_zeros)
    : input_rate_(input_rate), output_rate_(output_rate), cutoff_(cutoff), num_zeros_(num_zeros) {
  if (input_rate < 1 || output_rate < 1 || !(cutoff > 0.0f) || num_zeros < 1 ||
      !(cutoff * 2 < input_rate) || !(cutoff * 2 < output_rate)) {
    RaiseCheckFailure();
  }
  // The input-to-output alignment repeats after one unit. For 16000 to 6000 the gcd is 2000, so 8
  // inputs match 3 outputs and three weight sets are enough.
  const int32_t base = std::gcd(input_rate, output_rate);
  input_samples_in_unit_ = input_rate / base;
  output_samples_in_unit_ = output_rate / base;
  const double width = num_zeros / (2.0 * cutoff);
  first_index_.resize(static_cast<size_t>(output_samples_in_unit_));
  weights_.resize(static_cast<size_t>(output_samples_in_unit_));
  for (int32_t i = 0; i < output_samples_in_unit_; ++i) {
    const double t = i / static_cast<double>(output_rate);
    // May be negative, since early outputs reach back before their unit. From 16000 to 4000 with
    // cutoff 1000 and one zero, the indices run from -8 to 8, giving 17 weights.
    const int32_t first = static_cast<int32_t>(std::ceil((t - width) * input_rate));
    const int32_t last = static_cast<int32_t>(std::floor((t + width) * input_rate));
    first_index_[static_cast<size_t>(i)] = first;
    std::vector<float>& w = weights_[static_cast<size_t>(i)];
    w.resize(static_cast<size_t>(last - first + 1));
    for (int32_t j = 0; j <= last - first; ++j) {
      const double dt = (first + j) / static_cast<double>(input_rate) - t;
      w[static_cast<size_t>(j)] = ResampleFilter(static_cast<float>(dt), cutoff, num_zeros) /
                                  static_cast<float>(input_rate);
    }
  }
  Reset();
}

void StreamResampler::Reset() {
  input_sample_offset_ = 0;
  output_sample_offset_ = 0;
  remainder_.clear();
}

int64_t StreamResampler::GetNumOutputSamples(int64_t n, bool flush) const {
  const int64_t base = std::gcd(input_rate_, output_rate_);
  // The least common multiple of both rates, a clock on which input and output times are whole
  // numbers.
  const int64_t ticks = static_cast<int64_t>(input_rate_) / base * output_rate_;
  int64_t interval = n * (ticks / input_rate_);
  if (!flush) {
    const float width = static_cast<float>(num_zeros_) / (2.0f * cutoff_);
    // Without a flush, outputs whose filter would reach unseen input are held back. In the 16000
    // to 4000 case, 160 inputs leave 160 - 8 = 152 ticks and 38 outputs; flushed, they give 40.
    interval -= static_cast<int64_t>(std::floor(width * static_cast<float>(ticks)));
  }
  if (interval <= 0) return 0;
  const int64_t per_output = ticks / output_rate_;
  int64_t last = interval / per_output;
  // The interval's end is exclusive, so an output falling exactly on it is not counted.
  if (last * per_output == interval) --last;
  return last + 1;
}

void StreamResampler::Resample(const float* input, int64_t n, bool flush,
                               std::vector<float>* output) {
  const int64_t total_in = input_sample_offset_ + n;
  const int64_t total_out = GetNumOutputSamples(total_in, flush);
  if (total_out < output_sample_offset_) RaiseCheckFailure();
  output->resize(static_cast<size_t>(total_out - output_sample_offset_));
  const int64_t rem = static_cast<int64_t>(remainder_.size());
  for (int64_t s = output_sample_offset_; s < total_out; ++s) {
    const int64_t unit = s / output_samples_in_unit_;
    const int32_t phase = static_cast<int32_t>(s - unit * output_samples_in_unit_);
    const int64_t first = first_index_[static_cast<size_t>(phase)] + unit * input_samples_in_unit_;
    // Start of the filter relative to this chunk; a negative value points into the saved tail,
    // whose last element is position -1.
    const int64_t k = first - input_sample_offset_;
    const std::vector<float>& w = weights_[static_cast<size_t>(phase)];
    const int64_t m = static_cast<int64_t>(w.size());
    float v = 0.0f;
    if (k >= 0 && k + m <= n) {
      for (int64_t j = 0; j < m; ++j) v += w[static_cast<size_t>(j)] * input[k + j];
    } else {
      for (int64_t j = 0; j < m; ++j) {
        const int64_t pos = k + j;
        if (pos < 0) {
          // Positions older than the tail are skipped, which treats them as zeros.
          if (rem + pos >= 0)
            v += w[static_cast<size_t>(j)] * remainder_[static_cast<size_t>(rem + pos)];
        } else if (pos < n) {
          v += w[static_cast<size_t>(j)] * input[pos];
        } else if (!flush) {
          RaiseCheckFailure();
        }
      }
    }
    (*output)[static_cast<size_t>(s - output_sample_offset_)] = v;
  }
  if (flush) {
    Reset();
  } else {
    SetRemainder(input, n);
    input_sample_offset_ = total_in;
    output_sample_offset_ = total_out;
  }
}

void StreamResampler::SetRemainder(const float* input, int64_t n) {
  old_remainder_.swap(remainder_);
  // Twice the filter's half width: 16000 * 1 / 1000 = 16 samples in the example above.
  const int64_t need =
      static_cast<int64_t>(std::ceil(static_cast<int64_t>(input_rate_) * num_zeros_ / cutoff_));
  remainder_.assign(static_cast<size_t>(need), 0.0f);
  const int64_t old = static_cast<int64_t>(old_remainder_.size());
  for (int64_t index = -need; index < 0; ++index) {
    const int64_t in = index + n;
    float v = 0.0f;
    if (in >= 0) {
      v = input[in];
    } else if (in + old >= 0) {
      // A chunk shorter than the tail keeps part of the old one: with 16 needed and 10 new, the
      // first 6 come from here.
      v = old_remainder_[static_cast<size_t>(in + old)];
    }
    remainder_[static_cast<size_t>(index + need)] = v;
  }
}

}  // namespace deradudo
