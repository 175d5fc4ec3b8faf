#ifndef REDEZUR_AEC_NN_NN_CODES_H
#define REDEZUR_AEC_NN_NN_CODES_H

namespace redezur {
namespace aec {

// Results of the compact network runtime and its model checks.
enum NnResult {
  kNnOk = 0,
  kNnNullArgument = -1,
  kNnBadFrameCount = -2,
  kNnRunFailed = -3,
};

// Why a loaded model cannot drive a network (nn_model_check).
enum NnModelCheck {
  kNnModelUsable = 0,
  kNnModelNoNetwork = -10,    // no network section, or no types / dims
  kNnModelBadCounts = -11,    // layer count, dims or vector lengths disagree
  kNnModelUnknownType = -12,  // a layer code outside 0..15
  kNnModelArraySize = -13,    // a layer array does not match what the layers consume
  kNnModelBadShape = -14,     // a layer's dimensions or FSMN parameters cannot work
  kNnModelBadSkip = -15,      // skip source / skip add not paired around one FSMN layer
  kNnModelTooLarge = -16,     // sizes beyond what an int byte count can hold
  kNnModelBadExponent = -17,  // the input offset's exponent is outside an element's 8 bits
};

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_CODES_H
