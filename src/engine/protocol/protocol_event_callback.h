#ifndef REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H
#define REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H

namespace redezur {

class ConvEvent;

// The policy's event sink as a protocol keeps it. The producer owns the
// event and destroys it when the call returns without reading it again, so
// the sink may take its contents instead of copying them.
struct ProtocolEventCallback {
  void (*fn)(ConvEvent* event, void* user) = nullptr;
  void* user = nullptr;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H
