#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_RESAMPLE_FILTER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_RESAMPLE_FILTER_H

#include <cstddef>
#include <cstdint>

namespace deradudo {

// The windowed-sinc interpolation filter both resamplers use, at a time
// difference of t seconds: a sinc of the cutoff under a raised-cosine
// window that reaches zero num_zeros half-periods out.
float ResampleFilter(float t, float cutoff, int32_t num_zeros);

// A failed precondition of the resamplers or the pitch tracker: a
// std::runtime_error with an empty text.
[[noreturn]] void RaiseCheckFailure();

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_RESAMPLE_FILTER_H
