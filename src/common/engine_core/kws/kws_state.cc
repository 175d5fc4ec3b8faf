/*
 * Turns a state code into text; a code without a case gives "unknown".
 */
#include "common/engine_core/kws/kws_codes.h"

namespace voredurera {

const char* KwsStateName(int state) {
  switch (state) {
    case kKwsIdle: return "Idle";
    case kKwsReady: return "Ready";
    case kKwsRecognizing: return "Recognizing";
    default: return "unknown";
  }
}

}  // namespace voredurera
