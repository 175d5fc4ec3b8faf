#ifndef REDEZUR_ENGINE_PROTOCOL_AC_SESSION_STATE_H
#define REDEZUR_ENGINE_PROTOCOL_AC_SESSION_STATE_H

#include <cstdint>

namespace redezur {

// Session state of an interaction protocol; each implementation moves it
// through connect, start and stop and ends at released.
enum AcSessionState : int32_t {
  kAcSessionStateNew = 0,
  kAcSessionStateInitialized = 1,
  kAcSessionStateConnect = 2,
  kAcSessionStateStart = 3,
  kAcSessionStateStop = 4,
  kAcSessionStateReleased = 6,
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_AC_SESSION_STATE_H
