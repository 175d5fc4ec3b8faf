/*
 * Evaluates the windowed sinc from which the resamplers build their weights, and supplies their
 * shared failure exit.
 */
#include "common/engine_core/fe/resample_filter.h"

#include <cmath>
#include <stdexcept>

namespace deradudo {

float ResampleFilter(float t, float cutoff, int32_t num_zeros) {
  float window = 0.0f;
  if (std::fabs(t) < num_zeros / (2.0 * cutoff)) {
    window = static_cast<float>(0.5 * (1.0 + std::cos(2.0 * M_PI * cutoff / num_zeros * t)));
  }
  float filter = 0.0f;
  if (t != 0.0f) {
    filter = static_cast<float>(std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t));
  } else {
    // The limit of sin(2 pi cutoff t) / (pi t) at t = 0, where the quotient itself would be 0 / 0.
    filter = 2.0f * cutoff;
  }
  return filter * window;
}

void RaiseCheckFailure() { throw std::runtime_error(std::string()); }

}  // namespace deradudo
