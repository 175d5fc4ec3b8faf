/*
 * Takes engine messages on a looper thread and turns them into calls of the host's event callback.
 * A trigger message carries an event that this layer owns from then on: it is handed to the host
 * or skipped, then deleted, and the pointer in the message is cleared. RELEASE asks the callback
 * thread to exit and raises released_, which WaitReleased waits for. Handling runs under mutex_,
 * while released_ has a mutex of its own.
 */
#include "engine/conversation/callback_abs_layer.h"

#include <chrono>
#include <exception>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "redezur/conv_event.h"
#include "runtime/log/callback_guard.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "CallbackAbsLayer";
}  // namespace

CallbackAbsLayer::CallbackAbsLayer(ConvEngine* engine) : engine_(engine) {
  // With no engine, handle_ stays null and DeliverEvent deletes events without calling anybody.
  if (engine_ != nullptr) handle_ = engine_->handle;
}

void CallbackAbsLayer::HandleMessage(EasyMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = 0;
  switch (message.what) {
    case MSG_CALLBACK_CMD_INIT:
      RZ_LOGD(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK INIT]", handle_);
      cv_.notify_all();
      break;
    case MSG_CALLBACK_CMD_RELEASE: {
      RZ_LOGD(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK RELEASE]", handle_);
      message.param1 = 0;
      // The local reference keeps the policy alive until its callback thread has been asked to
      // exit.
      std::shared_ptr<ConvProcessPolicy> policy = engine_ != nullptr ? engine_->policy : nullptr;
      if (policy != nullptr && policy->callback_thread != nullptr) {
        policy->callback_thread->RequestExit();
      }
      {
        // Setting the flag under the waiter's mutex means a waiter between its test and its sleep
        // cannot miss the notify.
        std::lock_guard<std::mutex> release_lock(release_mutex_);
        released_ = true;
      }
      release_cv_.notify_all();
      cv_.notify_all();
      RZ_LOGD(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK RELEASE] done", handle_);
      break;
    }
    case MSG_CALLBACK_CMD_TRIGGER:
    case MSG_CALLBACK_CMD_TRIGGER_BINARY: {
      ConvEvent* event = static_cast<ConvEvent*>(message.obj);
      if (event != nullptr) {
        if (logsdk::Log::IsLoggable(0)) {
          RZ_LOGV(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER] (%s)%s", handle_,
                  event->GetMsgTypeString(-1), event->GetAllResponse());
        }
      } else {
        RZ_LOGV(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER]", handle_);
      }
      DeliverEvent(message);
      result_ = 0;
      cv_.notify_all();
      RZ_LOGV(kTag, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER] done", handle_);
      break;
    }
    default: RZ_LOGW(kTag, "[%p] occur unknown msg[%d]", handle_, message.what); break;
  }
}

void CallbackAbsLayer::DropMessage(EasyMessage& message) {
  if (message.what != MSG_CALLBACK_CMD_TRIGGER && message.what != MSG_CALLBACK_CMD_TRIGGER_BINARY) {
    return;
  }
  ConvEvent* event = static_cast<ConvEvent*>(message.obj);
  if (event != nullptr) {
    RZ_LOGW(kTag, "[%p] drop event %s the host has not seen.", handle_,
            event->GetMsgTypeString(-1));
  }
  delete event;
  message.obj = nullptr;
}

int CallbackAbsLayer::DeliverEvent(EasyMessage& message) {
  ConvEvent* event = static_cast<ConvEvent*>(message.obj);
  // Ownership leaves the message first, so that nobody finds the pointer there once the event is
  // deleted.
  message.obj = nullptr;
  if (event == nullptr) return 0;
  if (engine_ != nullptr && engine_->event_callback != nullptr && !*engine_->host_gone) {
    CallbackGuard guard(const_cast<void*>(handle_));
    // A host exception must not unwind into the looper: it would skip the delete below.
    try {
      engine_->event_callback(event, engine_->user_data);
    } catch (...) {
      RZ_LOGE(kTag, "[%p] user callback threw an exception.", handle_);
    }
  }
  delete event;
  return 0;
}

bool CallbackAbsLayer::WaitReleased(int timeout_ms) {
  std::unique_lock<std::mutex> lock(release_mutex_);
  // The predicate makes a release that came before the wait return true at once, and ignores
  // spurious wakeups.
  return release_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return released_; });
}

}  // namespace redezur
