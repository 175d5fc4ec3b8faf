/*
 * Keeps one ConversationImpl alive while calls on other threads still use it, and sees to its
 * deletion. A call enters through Acquire, which lends the pointer and counts it in, and leaves
 * through Release. A destroy first sets `destroying` so that no new call enters, then waits for
 * the count to reach zero or leaves the teardown to the last call out. Whoever takes impl_ under
 * guard_mutex_ runs FinishTeardown outside that lock, so the implementation is deleted once.
 */
#include "engine/conversation/conversation_state.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "engine/conversation/conversation_impl.h"
#include "redezur/conv_types.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "CONVERSATION";
constexpr int kDestroyPolls = 200;
// 200 polls of 50 ms make up the 10 s that Destroy waits.
constexpr int kDestroyPollMs = 50;
}  // namespace

ConversationState::ConversationState(const void* handle, ConversationImpl* impl)
    : handle_(handle), impl_(impl) {}

ConversationState::~ConversationState() = default;

ConversationImpl* ConversationState::Acquire() {
  std::lock_guard<std::mutex> lock(guard_mutex_);
  // The test and the count share one lock, so a call is either counted before Destroy reads
  // active_calls_ or turned away.
  if (destroying || impl_ == nullptr) return nullptr;
  ++active_calls_;
  return impl_;
}

void ConversationState::Release() {
  ConversationImpl* left = nullptr;
  {
    std::lock_guard<std::mutex> lock(guard_mutex_);
    // Pairs with an Acquire that returned non-null: the count is unsigned, and one Release too
    // many would wrap it, so that no destroy would find zero.
    --active_calls_;
    if (active_calls_ == 0 && teardown_on_release_) {
      teardown_on_release_ = false;
      left = TakeForTeardownLocked();
    }
  }
  // Called with the lock dropped, because FinishTeardown locks guard_mutex_ itself.
  if (left != nullptr) FinishTeardown(left);
}

int ConversationState::Destroy() {
  bool expected = false;
  if (!destroying.compare_exchange_strong(expected, true)) {
    RZ_LOGW(kTag, "[%p] DestroyConversation already in progress or done.", handle_);
    return destroyed ? 0 : kDestroyNotCompleted;
  }
  ConversationImpl* impl = nullptr;
  {
    std::unique_lock<std::mutex> lock(guard_mutex_);
    int polls = 0;
    while (active_calls_ != 0) {
      if (polls == kDestroyPolls) {
        const unsigned int active = active_calls_;
        if (deleted_in_callback_) {
          // Nobody is left to try again: the last call out finishes it.
          teardown_on_release_ = true;
          return kDestroyNotCompleted;
        }
        // Opens the gate again: calls may enter, and a later Destroy can start over.
        destroying = false;
        lock.unlock();
        RZ_LOGW(kTag,
                "[%p] %d active calls, DestroyConversation not completed. Please try again later.",
                handle_, static_cast<int>(active));
        return kDestroyNotCompleted;
      }
      // The lock is given up for the sleep, or Release could not count the calls out.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyPollMs));
      lock.lock();
      ++polls;
    }
    impl = TakeForTeardownLocked();
  }
  if (impl == nullptr) {
    RZ_LOGD(kTag, "[%p] DestroyConversation with nothing.", handle_);
    destroyed = true;
    RZ_LOGD(kTag, "[%p] DestroyConversation done.", handle_);
    return 0;
  }
  FinishTeardown(impl);
  return 0;
}

void ConversationState::DestroyFromCallback(const std::shared_ptr<ConversationState>& self) {
  ConversationImpl* impl = nullptr;
  {
    std::lock_guard<std::mutex> lock(self->guard_mutex_);
    self->deleted_in_callback_ = true;
    // Nothing more reaches the host: it has just freed what its callbacks
    // may be handed.
    if (self->impl_ != nullptr) self->impl_->DetachHost();
    // A teardown under way has moved the pointer out of impl_. The lock held here keeps
    // FinishTeardown from deleting it meanwhile.
    if (self->tearing_down_ != nullptr) self->tearing_down_->DetachHost();
    bool expected = false;
    // A destroy already under way on a host thread finishes the teardown.
    if (!self->destroying.compare_exchange_strong(expected, true)) return;
    if (self->impl_ == nullptr) {
      self->destroyed = true;
      return;
    }
    if (self->active_calls_ != 0) {
      RZ_LOGI(kTag, "[%p] Deleted in a callback: the teardown follows the calls still inside.",
              self->handle_);
      self->teardown_on_release_ = true;
      return;
    }
    impl = self->TakeForTeardownLocked();
  }
  RZ_LOGI(kTag, "[%p] Deleted in a callback: the teardown follows once it returns.", self->handle_);
  try {
    // The thread holds its own copy of `self`, so the state outlives the Conversation until the
    // teardown ends.
    std::thread([self, impl] { self->FinishTeardown(impl); }).detach();
  } catch (const std::system_error& e) {
    RZ_LOGE(kTag,
            "[%p] cannot start the teardown of a conversation deleted in its callback (%s): "
            "its threads stay until the process ends.",
            self->handle_, e.what());
  }
}

ConversationImpl* ConversationState::TakeForTeardownLocked() {
  ConversationImpl* impl = impl_;
  impl_ = nullptr;
  tearing_down_ = impl;
  return impl;
}

void ConversationState::FinishTeardown(ConversationImpl* impl) {
  RZ_LOGD(kTag, "[%p] DestroyConversation -->>", handle_);
  impl->DestroyConversation();
  RZ_LOGD(kTag, "[%p] Delete conversation impl(%p)", handle_, static_cast<void*>(impl));
  {
    std::lock_guard<std::mutex> lock(guard_mutex_);
    // Cleared before the delete, so that DestroyFromCallback cannot detach a freed implementation.
    tearing_down_ = nullptr;
  }
  delete impl;
  destroyed = true;
  RZ_LOGD(kTag, "[%p] DestroyConversation done.", handle_);
}

}  // namespace redezur
