#ifndef REDEZUR_AEC_DTD_FLAYER_CODES_H
#define REDEZUR_AEC_DTD_FLAYER_CODES_H

#include "aec/common/fe_codes.h"

namespace redezur {
namespace aec {

// Results of the float layer library and the double-talk detector: the
// front end's codes under the names these blocks use them for.
enum FlResult {
  kFlOk = kFeOk,
  kFlNoMemory = kFeNoMemory,
  kFlInvalid = kFeUnsupportedType,  // an argument, type or model the block cannot use
};

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_CODES_H
