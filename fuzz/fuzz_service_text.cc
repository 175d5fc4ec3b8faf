// Text frames from the service on the WebSocket chain, as the session turns
// them into its events for every protocol mode and the conversation then
// into the host's events. The converter's own coded exception is its
// contract; anything else escaping is a finding, and so is a host event
// made from the converter's reading that differs from the one made by
// reading the text again.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dialog/session/orv_protocol_mode.h"
#include "dialog/session/websocket_frame_result_converter.h"
#include "platform/android_log.h"
#include "redezur/conv_event.h"
#include "redezur/log.h"
#include "transport/net/exception_with_string.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckSame(redezur::ConvEvent& a, redezur::ConvEvent& b) {
  Check(std::strcmp(a.GetAllResponse(), b.GetAllResponse()) == 0);
  Check(a.GetMsgType() == b.GetMsgType() && a.GetSubMsgType() == b.GetSubMsgType());
  Check(a.GetStatusCode() == b.GetStatusCode() && a.GetTerminate() == b.GetTerminate());
  Check(std::strcmp(a.GetErrorMessage(), b.GetErrorMessage()) == 0);
  Check(std::strcmp(a.GetTaskId(), b.GetTaskId()) == 0);
  Check(std::strcmp(a.GetSessionId(), b.GetSessionId()) == 0);
  Check(std::strcmp(a.GetDialogId(), b.GetDialogId()) == 0);
  Check(std::strcmp(a.GetRoundId(), b.GetRoundId()) == 0);
  Check(a.GetDialogStateChanged() == b.GetDialogStateChanged());
  Check(a.GetInterruptionPolicy() == b.GetInterruptionPolicy());
  Check(a.GetNetworkEvent() == b.GetNetworkEvent());
  Check(a.GetNetworkLatency() == b.GetNetworkLatency());
}

}  // namespace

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
    if (Json::Value* document = event->document()) {
      Json::Value copy = *document;
      redezur::ConvEvent read_once(std::string(event->allResponse()), &copy, "task", "local-task");
      CheckSame(host_event, read_once);
    }
  }
  return 0;
}
