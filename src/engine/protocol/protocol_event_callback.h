#ifndef REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H
#define REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H

namespace Json {
class Value;
}

namespace redezur {

class ConvEvent;

// The policy's event sink as a protocol keeps it. The producer owns the
// event and destroys it when the call returns without reading it again, so
// the sink may take its contents instead of copying them.
struct ProtocolEventCallback {
  void (*fn)(ConvEvent* event, void* user) = nullptr;
  void* user = nullptr;
};

// While a protocol hands one service event to the sink on this thread: the
// JSON reading the event was built from, which its text is written from.
// The sink takes it once (later takes get null), so that its steps look at
// the text without reading it a second time.
class ServiceReadingScope {
 public:
  explicit ServiceReadingScope(Json::Value* reading);
  ~ServiceReadingScope();
  ServiceReadingScope(const ServiceReadingScope&) = delete;
  ServiceReadingScope& operator=(const ServiceReadingScope&) = delete;
  static Json::Value* Take();
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_PROTOCOL_PROTOCOL_EVENT_CALLBACK_H
