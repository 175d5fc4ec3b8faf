// Text frames from the service on the WebSocket chain, as the session turns
// them into its events for every protocol mode and the conversation then
// into the host's events. The converter's own coded exception is its
// contract; anything else escaping is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dialog/session/orv_protocol_mode.h"
#include "dialog/session/websocket_frame_result_converter.h"
#include "platform/android_log.h"
#include "redezur/conv_event.h"
#include "redezur/log.h"
#include "transport/net/exception_with_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)quiet;
  util::WebsocketFrame frame;
  frame.type = util::WebsocketFrame::kText;
  frame.data.assign(data, data + size);
  for (int mode : {redezur::ORV, redezur::DUPLEX, redezur::DUPLEX_V2, redezur::KESTRUM}) {
    redezur::IWebSocketFrameResultConverter converter("UTF-8", mode);
    std::unique_ptr<redezur::OrvEvent> event;
    try {
      event.reset(converter.convertResult(frame));
    } catch (const util::ExceptionWithString&) {
      continue;
    }
    if (event == nullptr) continue;
    (void)event->getErrorMessage();
    redezur::ConvEvent host_event(event->allResponse(), "task", "local-task");
    (void)host_event.GetMsgTypeString(-1);
    (void)host_event.GetSubMsgType();
  }
  return 0;
}
