#ifndef REDEZUR_AEC_COMMON_FE_CODES_H
#define REDEZUR_AEC_COMMON_FE_CODES_H

namespace redezur {

// Result codes of the audio front end's blocks: 0 or negative.
enum FeCode : int {
  kFeOk = 0,
  kFeNullArgument = -1,
  kFeInvalidValue = -2,
  kFeNoMemory = -95,
  kFeUnsupportedType = -97,
  kFeFftSetupFailed = -99,
};

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_FE_CODES_H
