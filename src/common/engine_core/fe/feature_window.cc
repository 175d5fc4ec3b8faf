/*
 * Fills a caller-sized vector with the weights of a named analysis window, computed in double from
 * one cosine term per sample.
 */
#include "common/engine_core/fe/feature_window.h"

#include <cmath>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

void FeatureWindowFunction(const std::string& window_type, std::vector<float>* window) {
  const size_t n = window->size();
  // Dividing by n - 1 puts the last sample on a full period: for n = 5 \"hanning\" gives 0, 0.5,
  // 1, 0.5, 0. A single sample would divide by 0, so its step is 0.
  const double a = n > 1 ? 2.0 * M_PI / static_cast<double>(n - 1) : 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double c = std::cos(a * static_cast<double>(i));
    double w = 0.0;
    if (window_type == "povey") {
      w = std::pow(0.5 - 0.5 * c, 0.85);
    } else if (window_type == "hanning") {
      w = 0.5 - 0.5 * c;
    } else if (window_type == "hamming") {
      w = 0.54 - 0.46 * c;
    } else if (window_type == "rectangular") {
      w = 1.0;
    } else {
      DERADUDO_LOG("Error") << "Invalid window type " << window_type;
    }
    (*window)[i] = static_cast<float>(w);
  }
}

}  // namespace deradudo
