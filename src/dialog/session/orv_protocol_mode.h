#ifndef REDEZUR_DIALOG_SESSION_ORV_PROTOCOL_MODE_H
#define REDEZUR_DIALOG_SESSION_ORV_PROTOCOL_MODE_H

namespace redezur {

// Protocol modes: the values of "ws_version" and "rtc_version".
enum OrvProtocolMode {
  ORV = 0,
  DUPLEX = 1,
  DUPLEX_V2 = 2,
  KESTRUM = 3,
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_PROTOCOL_MODE_H
