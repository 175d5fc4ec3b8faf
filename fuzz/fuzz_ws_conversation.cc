// Conversations on the WebSocket chain with a service of the fuzzer's own:
// what the service sends goes through the frame reader, the session's
// Handle, the interaction protocol and a running policy; what the host
// sends goes through the protocol mode's command building to the socket.
// The first byte picks the conversation (policy and protocol mode, see
// ws_fuzz_host.h) and what the rest is: a text frame of the service, the
// payload of its close frame (code and reason), a text of UpdateMessage or
// one of SendResponseData. The receive thread and the engine thread must
// answer after each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ws_fuzz_host.h"

namespace {

enum Kind { kServiceText = 0, kServiceClose = 1, kUpdateMessage = 2, kResponseData = 3 };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int slot = data[0] % ws_fuzz::kSlots;
  const int kind = (data[0] / ws_fuzz::kSlots) % 4;
  ws_fuzz::Host& host = ws_fuzz::TheHost();
  redezur::Conversation* conversation = host.Get(slot);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (kind) {
    case kServiceText:
      host.peer(slot).Send(ws_fuzz::kText, text);
      host.peer(slot).Sync();
      break;
    case kServiceClose:
      host.peer(slot).Send(ws_fuzz::kClose, text);
      host.peer(slot).Sync();
      break;
    case kUpdateMessage: (void)conversation->UpdateMessage(text.c_str()); break;
    default: (void)conversation->SendResponseData(text.c_str()); break;
  }
  host.CheckAlive(slot);
  return 0;
}
