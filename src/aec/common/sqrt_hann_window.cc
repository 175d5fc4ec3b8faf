/*
 * Fills a vector with a periodic square-root Hann window; the clamp keeps rounding from making the
 * root NaN.
 */
#include "aec/common/sqrt_hann_window.h"

#include <cmath>

namespace redezur {

void sqrt_hann_window(float_vector* v) {
  const int32_t n = v->len;
  for (int32_t i = 0; i < n; ++i) {
    double c = std::cos(2.0 * M_PI * i / n);
    v->data[i] = static_cast<float>(std::sqrt(std::fmax(0.0, 0.5 - 0.5 * c)));
  }
}

}  // namespace redezur
