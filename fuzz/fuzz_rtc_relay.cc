// The service's messages as the host relays them on the RTC chain
// (GetResponse): parsed on the engine's threads up to the host's events.
// The first byte picks the protocol: mode 2 (even) or the task protocol of
// mode 3 (odd). The engine thread must answer after each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rtc_fuzz::Host& host = rtc_fuzz::TheHost(data[0] % 2 != 0 ? 3 : 2);
  redezur::Conversation* conversation = host.Get();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)conversation->GetResponse(text.c_str());
  host.CheckAlive();
  return 0;
}
