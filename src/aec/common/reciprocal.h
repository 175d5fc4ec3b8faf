#ifndef REDEZUR_AEC_COMMON_RECIPROCAL_H
#define REDEZUR_AEC_COMMON_RECIPROCAL_H

#include <cstdint>

namespace redezur {

// The Advanced SIMD reciprocal estimate (8 bits) refined by one
// Newton-Raphson step, as the per-bin divisions use it. The portable path
// computes bit for bit what the Arm instructions give, so results do not
// depend on the target.
float ReciprocalEstimate(float d);  // the estimate alone
float Reciprocal(float d);          // estimate times (2 - d * estimate), fused step

// Four lanes at once: out[i] = Reciprocal(in[i]).
void Reciprocal4(const float* in, float* out);

// The software forms, built on every target (the Arm build checks them
// against the instructions).
float PortableReciprocalEstimate(float d);
float PortableReciprocal(float d);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_RECIPROCAL_H
