#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_WINDOW_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_WINDOW_H

#include <string>
#include <vector>

namespace deradudo {

// The analysis window of one frame, window->size() weights: "povey",
// "hanning", "hamming" or "rectangular". Another name logs an error per
// sample and leaves the weights at 0.
void FeatureWindowFunction(const std::string& window_type, std::vector<float>* window);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_WINDOW_H
