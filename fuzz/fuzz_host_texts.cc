// The host's texts through the public calls of a connected conversation:
// UpdateMessage of every type (the extend and custom parameters, info,
// custom messages, avatar states, local modules) and SendResponseData,
// built into commands by the request generator of protocol mode 2 or of the
// task protocol (mode 3). The first byte picks the call (bit 0) and the
// mode (bit 1); the engine thread must answer after each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rtc_fuzz::Host& host = rtc_fuzz::TheHost((data[0] & 2) != 0 ? 3 : 2);
  redezur::Conversation* conversation = host.Get();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)conversation->UpdateMessage(text.c_str());
  } else {
    (void)conversation->SendResponseData(text.c_str());
  }
  host.CheckAlive();
  return 0;
}
