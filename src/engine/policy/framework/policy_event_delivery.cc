// How a policy hands events to the host: heap copies posted to its
// "abs_callback_thread", Binary events under their own code so that an
// interruption can discard the queued ones.
#include "engine/conversation/callback_abs_layer.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/protocol/protocol_event_callback.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
// Turns policy events into messages for the host's looper and keeps the order in which the host
// learns of a connection's start and end. RunEventSteps takes a service event through the policy's
// steps; a delivery step can use DeliverConnectionEvents and TellEnding, and posting goes through
// Trigger or TriggerTaking into PostToHost. Two members tie the steps together while an event is
// in hand: handing_over_ lets Trigger move the event's contents instead of copying them, and
// reading_ spares the steps a second parse of its text.
constexpr const char* kTag = "ConvPolicy";
}  // namespace

std::shared_ptr<EasyLooper> ConvProcessPolicy::HostLooper() {
  // The atomic load yields a reference of its own, so the looper stays alive through the post even
  // if another thread resets callback_looper meanwhile.
  std::shared_ptr<EasyLooper> looper = std::atomic_load(&callback_looper);
  if (looper == nullptr) {
    RZ_LOGW(SharedLineTag(delivery_tag_), "[%p] abs callback looper is null, drop event", handle);
  }
  return looper;
}

void ConvProcessPolicy::Trigger(const ConvEvent* event, const char* function, int line) {
  // The looper is checked before anything is moved, so an event that gets dropped keeps its text
  // and bytes.
  const std::shared_ptr<EasyLooper> looper = HostLooper();
  if (looper == nullptr || event == nullptr) return;
  ConvEvent* handing = handing_over_.load(std::memory_order_relaxed);
  ConvEvent* copy;
  if (handing != nullptr && handing == event) {
    // The host's copy of the service event is the last reader of its text.
    handing_over_.store(nullptr, std::memory_order_relaxed);
    copy = ConvEvent::NewTakingContents(handing);
  } else {
    copy = new ConvEvent(*event);
  }
  PostToHost(looper, copy, function, line);
}

void ConvProcessPolicy::TriggerTaking(std::unique_ptr<ConvEvent> event, const char* function,
                                      int line) {
  const std::shared_ptr<EasyLooper> looper = HostLooper();
  if (looper == nullptr || event == nullptr) return;
  // Ownership is released only after both checks; on the early return the unique_ptr frees the
  // event.
  PostToHost(looper, event.release(), function, line);
}

void ConvProcessPolicy::PostToHost(const std::shared_ptr<EasyLooper>& looper, ConvEvent* copy,
                                   const char* function, int line) {
  // The flags change before the post, so ConnectionEnded() is already true while the event is
  // still queued. A new ConnectionConnected clears both told flags, which lets a reconnected
  // conversation announce its own end.
  if (copy->GetMsgType() == ConvEvent::kConnectionDisconnected) disconnect_told_ = true;
  if (copy->GetMsgType() == ConvEvent::kConnectionConnected) {
    disconnect_told_ = false;
    completion_told_ = false;
    connection_told_ = true;
  }
  if (function != nullptr && line != 0) {
    RZ_LOGV(SharedLineTag(delivery_tag_), "%sTrigger %s in %s/%d", LineHandle(),
            copy->GetMsgTypeString(-1), function, line);
  }
  EasyMessage message(copy->GetMsgType() == ConvEvent::kBinary
                          ? CallbackAbsLayer::MSG_CALLBACK_CMD_TRIGGER_BINARY
                          : CallbackAbsLayer::MSG_CALLBACK_CMD_TRIGGER);
  // The message now owns the event, and whoever removes it must delete it, as
  // DropPendingBinaryCallbacks does. After SendMessage the copy may be gone, so everything read
  // from it is read above.
  message.obj = copy;
  looper->SendMessage(callback_layer, message);
}

bool ConvProcessPolicy::RunEventSteps(ConvEvent* working, int session_state_at_arrival,
                                      void (ConvProcessPolicy::*after_callback)(ConvEvent*)) {
  // Only the interruption reply and the task states change the event; the
  // other steps read it, so they all get the working event itself, and the
  // host's event takes over its text and bytes. Steps that look at more of
  // the text than the event holds read the protocol's reading of it.
  struct ReadingHeld {
    ConvProcessPolicy* policy;
    // The destructor also covers the early return of an ignored event and an exception from a
    // step, so no stale reading can match a later event at the same address.
    ~ReadingHeld() {
      policy->reading_event_.store(nullptr, std::memory_order_relaxed);
      policy->reading_ = nullptr;
    }
  } held{this};
  reading_ = ServiceReadingScope::Take();
  if (reading_ != nullptr) reading_event_.store(working, std::memory_order_relaxed);
  if (ShouldIgnoreEvent(working, session_state_at_arrival)) return false;
  HandleInterruptionReply(working, session_state_at_arrival);
  TaskStateProcess(working, session_state_at_arrival);
  // ReadingOf is asked again because a step above may have forgotten the reading. An Initialized
  // event without one is copied, leaving its text for TriggerInterruption; with a reading, its
  // contents move.
  if (ReadingOf(*working) != nullptr || !ReadsTextAfterDelivery(*working)) {
    handing_over_.store(working, std::memory_order_relaxed);
  }
  CallbackEventToUser(working, session_state_at_arrival);
  // Cleared in case the delivery never triggered the event; otherwise a later Trigger of it would
  // empty it.
  handing_over_.store(nullptr, std::memory_order_relaxed);
  (this->*after_callback)(working);
  TriggerInterruption(working);
  return true;
}

Json::Value* ConvProcessPolicy::ReadingOf(const ConvEvent& event) const {
  // The match is by address, so a copy of the event has no reading. On a mismatch the non-atomic
  // reading_ is not touched, which lets other threads call this.
  return reading_event_.load(std::memory_order_relaxed) == &event ? reading_ : nullptr;
}

void ConvProcessPolicy::ForgetReading(const ConvEvent& event) {
  if (ReadingOf(event) == nullptr) return;
  reading_event_.store(nullptr, std::memory_order_relaxed);
  reading_ = nullptr;
}

const Json::Value* ConvProcessPolicy::ReadResponse(const ConvEvent& event, Json::Value* own) const {
  if (const Json::Value* reading = ReadingOf(event)) return reading->isObject() ? reading : nullptr;
  const char* text = event.GetAllResponse();
  if (text == nullptr || text[0] == '\0') return nullptr;
  config_json::ParseError error;
  // A parsed result lives in *own, so the returned pointer is valid only as long as the caller
  // keeps that object.
  return config_json::ParseObject(text, own, &error) ? own : nullptr;
}

bool ConvProcessPolicy::ReadsTextAfterDelivery(const ConvEvent& event) const {
  return event.GetMsgType() == ConvEvent::kConversationInitialized;
}

bool ConvProcessPolicy::DeliverConnectionEvents(ConvEvent* event, const char* caller) {
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationStarted: {
      ConvEvent connected(ConvEvent::kConnectionConnected);
      Trigger(&connected, caller, __LINE__);
      Trigger(event, caller, __LINE__);
      return true;
    }
    case ConvEvent::kConversationCompleted: TellEnding(event, caller, __LINE__); return true;
    case ConvEvent::kDataOutputStarted:
      tts_first_result_pending = true;
      Trigger(event, caller, __LINE__);
      return true;
    default: break;
  }
  // The event itself is not sent here: false tells the caller to deliver it, after the
  // ConnectionDisconnected.
  if (event->GetTerminate()) TellEnding(nullptr, caller, __LINE__);
  return false;
}

void ConvProcessPolicy::TellEnding(const ConvEvent* completed, const char* caller, int line) {
  // The lock spans check and Trigger, because PostToHost sets disconnect_told_ inside it;
  // otherwise two threads could both see false. After a terminating failure, a later Completed
  // skips the disconnection and posts only itself, and a second Completed posts nothing.
  std::lock_guard<std::mutex> lock(ending_mutex_);
  if (!disconnect_told_) {
    ConvEvent disconnected(ConvEvent::kConnectionDisconnected);
    Trigger(&disconnected, caller, line);
  }
  if (completed == nullptr || completion_told_) return;
  completion_told_ = true;
  Trigger(completed, caller, line);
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
                           // The event is freed just above, so the pointer is cleared to keep the
                           // removed message from carrying it further.
                           message.obj = nullptr;
                         });
  RZ_LOGI(kTag, "[%p] drop %d pending binary callbacks(%dbytes) by interruption.", handle, count,
          bytes);
}

}  // namespace redezur
