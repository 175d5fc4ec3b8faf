#ifndef REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
#define REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H

namespace redezur {

// Low-delay prototype windows of the WOLA banks, 6 hops long, forward for
// synthesis and time-reversed for analysis. Made by
// design_wola_prototypes.py beside them: reconstruction (analysis then
// synthesis, spectra untouched) is a pure delay to a weight error below
// 1e-6, with the least energy beyond 1.5 bins, through the fixed first and
// last values, peak and dip of each table (peak 1.027553 at 208 and dip
// -0.182353 at 492; peak 0.95947 at 734 and dip -0.201227 at 1350).
extern const float kWolaPrototype960[960];    // hop 160, one hop of delay
extern const float kWolaPrototype1920[1920];  // hop 320, three hops of delay

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
