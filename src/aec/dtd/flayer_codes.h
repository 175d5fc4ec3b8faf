#ifndef REDEZUR_AEC_DTD_FLAYER_CODES_H
#define REDEZUR_AEC_DTD_FLAYER_CODES_H

namespace redezur {
namespace aec {

// Results of the float layer library and the double-talk detector.
enum FlResult {
  kFlOk = 0,
  kFlNoMemory = -95,
  kFlInvalid = -97,
};

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_CODES_H
