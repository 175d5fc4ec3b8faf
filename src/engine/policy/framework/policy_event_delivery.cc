// How a policy hands events to the host: heap copies posted to its
// "abs_callback_thread", Binary events under their own code so that an
// interruption can discard the queued ones.
#include "engine/conversation/callback_abs_layer.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "ConvPolicy";
}  // namespace

void ConvProcessPolicy::Trigger(const ConvEvent* event, const char* function, int line) {
  std::shared_ptr<EasyLooper> looper = std::atomic_load(&callback_looper);
  if (looper == nullptr) {
    RZ_LOGW(SharedLineTag(kTag), "[%p] abs callback looper is null, drop event", handle);
    return;
  }
  if (event == nullptr) return;
  if (event->GetMsgType() == ConvEvent::kConnectionDisconnected) disconnect_told_ = true;
  if (event->GetMsgType() == ConvEvent::kConnectionConnected) disconnect_told_ = false;
  ConvEvent* copy = new ConvEvent(*event);
  if (function != nullptr && line != 0) {
    RZ_LOGV(SharedLineTag(kTag), "%sTrigger %s in %s/%d", LineHandle(), copy->GetMsgTypeString(-1),
            function, line);
  }
  EasyMessage message(copy->GetMsgType() == ConvEvent::kBinary
                          ? CallbackAbsLayer::MSG_CALLBACK_CMD_TRIGGER_BINARY
                          : CallbackAbsLayer::MSG_CALLBACK_CMD_TRIGGER);
  message.obj = copy;
  looper->SendMessage(callback_layer, message);
}

bool ConvProcessPolicy::RunEventSteps(ConvEvent* working, int session_state_at_arrival,
                                      void (ConvProcessPolicy::*after_callback)(ConvEvent*)) {
  // Only the interruption reply and the task states change the event; the
  // other steps read it, so they all get the working event itself and the
  // one copy is the one Trigger posts to the host.
  if (ShouldIgnoreEvent(working, session_state_at_arrival)) return false;
  HandleInterruptionReply(working, session_state_at_arrival);
  TaskStateProcess(working, session_state_at_arrival);
  CallbackEventToUser(working, session_state_at_arrival);
  (this->*after_callback)(working);
  TriggerInterruption(working);
  return true;
}

bool ConvProcessPolicy::DeliverConnectionEvents(ConvEvent* event, const char* caller) {
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationStarted: {
      ConvEvent connected(ConvEvent::kConnectionConnected);
      Trigger(&connected, caller, __LINE__);
      Trigger(event, caller, __LINE__);
      return true;
    }
    case ConvEvent::kConversationCompleted: {
      ConvEvent disconnected(ConvEvent::kConnectionDisconnected);
      Trigger(&disconnected, caller, __LINE__);
      Trigger(event, caller, __LINE__);
      return true;
    }
    case ConvEvent::kDataOutputStarted:
      tts_first_result_pending = true;
      Trigger(event, caller, __LINE__);
      return true;
    default: break;
  }
  if (event->GetTerminate()) {
    ConvEvent disconnected(ConvEvent::kConnectionDisconnected);
    Trigger(&disconnected, caller, __LINE__);
  }
  return false;
}

void ConvProcessPolicy::DropPendingBinaryCallbacks() {
  std::shared_ptr<EasyLooper> looper = std::atomic_load(&callback_looper);
  if (looper == nullptr || callback_layer == nullptr) return;
  int32_t count = 0;
  int32_t bytes = 0;
  looper->RemoveMessages(callback_layer, CallbackAbsLayer::MSG_CALLBACK_CMD_TRIGGER_BINARY,
                         [&count, &bytes](EasyMessage& message) {
                           ConvEvent* event = static_cast<ConvEvent*>(message.obj);
                           if (event == nullptr) return;
                           ++count;
                           bytes += event->GetBinaryDataSize();
                           delete event;
                           message.obj = nullptr;
                         });
  RZ_LOGI(kTag, "[%p] drop %d pending binary callbacks(%dbytes) by interruption.", handle, count,
          bytes);
}

}  // namespace redezur
