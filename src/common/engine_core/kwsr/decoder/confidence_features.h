#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_FEATURES_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_FEATURES_H

#include <cstddef>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_result.h"

namespace deradudo {

constexpr size_t kWordIndependentFeatures = 10;

// Rows a word-dependent model needs for the result: six of the keyword,
// seven per segment.
size_t WordDependentFeatureCount(const KeywordResult& result);

// Writes the word-dependent features into column[0 .. rows). False, writing
// nothing, when the result's features do not fill exactly that many rows.
bool FillWordDependentFeatures(const KeywordResult& result, float* column, size_t rows);

// The ten word-independent features: the keyword's six, then the largest,
// smallest, mean and population deviation of the segments' am_maxam.
void FillWordIndependentFeatures(const KeywordResult& result, std::vector<float>* column);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_FEATURES_H
