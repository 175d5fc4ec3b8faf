// The service's messages as the host relays them on the RTC chain
// (GetResponse): parsed on the engine's threads up to the host's events.
// The engine thread must answer after each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc_fuzz::Host& host = rtc_fuzz::TheHost();
  redezur::Conversation* conversation = host.Get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)conversation->GetResponse(text.c_str());
  host.CheckAlive();
  return 0;
}
