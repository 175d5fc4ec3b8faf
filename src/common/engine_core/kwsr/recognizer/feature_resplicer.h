#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_RESPLICER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_RESPLICER_H

#include <cstdint>
#include <vector>

namespace deradudo {

// Turns rows of one stage's layout (G blocks of B floats, G = d0 / B) into
// rows of the next stage's (d1 = (G + 2H) x B floats, H = G / 2): the row
// centred on k is blocks 1..H of row k - 1, all of row k, then blocks
// H..2H - 1 of row k + 1. The newest row waits for its successor; last
// holds it and previous the row before it from one call to the next (both
// empty at the start of an utterance).
class FeatureResplicer {
 public:
  // False, with nothing appended, when d1 is not that layout.
  static bool Resplice(const float* rows, int32_t n, int32_t from, int32_t d0, int32_t d1,
                       int32_t b, std::vector<float>* previous, std::vector<float>* last,
                       std::vector<float>* out);
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_RESPLICER_H
