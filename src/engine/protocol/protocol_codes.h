#ifndef REDEZUR_ENGINE_PROTOCOL_PROTOCOL_CODES_H
#define REDEZUR_ENGINE_PROTOCOL_PROTOCOL_CODES_H

namespace redezur {

// Results of the interaction protocols.
constexpr int kIntProOk = 0;
constexpr int kIntProNotConnected = 51;    // no engine, policy not connected, nothing to send with
constexpr int kIntProInvalidJson = 53;     // text that does not parse or fit
constexpr int kIntProNoRequest = 350;      // no request object could be made
constexpr int kIntProWaitTimeout = 351;    // the worker did not answer in time
constexpr int kIntProEmptyKeyValue = 359;  // SetParam with an empty key or value

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_PROTOCOL_CODES_H
