#ifndef REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
#define REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H

namespace redezur {

// Low-delay prototype windows of the WOLA banks (design in
// design_wola_prototypes.py beside them): 6 hops long, forward for
// synthesis, time-reversed for analysis.
extern const float kWolaPrototype960[960];    // hop 160, one hop of delay
extern const float kWolaPrototype1920[1920];  // hop 320, three hops of delay

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_WOLA_PROTOTYPES_H
