#ifndef REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
#define REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H

namespace redezur {

// Low-delay prototype windows of the WOLA banks, 6 hops long, forward for
// synthesis and time-reversed for analysis. Made by
// design_wola_prototypes.py beside them: reconstruction (analysis then
// synthesis, spectra untouched) is a pure delay to a weight error below
// 2e-6, with the least energy beyond 1.5 bins; the weight sits on the newest
// hops (peak near 1.0 in hop 1, resp. hop 2), the tails are small.
extern const float kWolaPrototype960[960];    // hop 160, one hop of delay
extern const float kWolaPrototype1920[1920];  // hop 320, three hops of delay

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
