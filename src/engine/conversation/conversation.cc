// The exported conversation: guards around every call, then the
// implementation.
#include "redezur/conversation.h"

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "engine/conversation/conversation_impl.h"
#include "runtime/log/callback_guard.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "CONVERSATION";
constexpr int kDestroyPolls = 200;
constexpr int kDestroyPollMs = 50;

std::mutex& CreationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Releases an acquired implementation on every path.
class CallScope {
 public:
  CallScope(Conversation* owner, ConversationImpl* impl, void (Conversation::*release)())
      : owner_(owner), impl_(impl), release_(release) {}
  ~CallScope() {
    if (impl_ != nullptr) (owner_->*release_)();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Conversation* owner_;
  ConversationImpl* impl_;
  void (Conversation::*release_)();
};

}  // namespace

Conversation::Conversation() = default;

Conversation::~Conversation() {
  RZ_LOGD(kTag, "[%p] Destructing Conversation ...", this);
  if (destroyed_) {
    RZ_LOGD(kTag, "[%p] Already destroyed, skip destructor cleanup.", this);
    return;
  }
  RZ_LOGD(kTag, "[%p] Starting cleanup in destructor...", this);
  RZ_LOGD(kTag, "[%p] DestroyConversation in destruction -->>", this);
  // The memory goes when this returns, so it may not return while a call is
  // still inside: such a call reads this object on its way out. Every call
  // is bounded, so the destroy is retried until the last one has left.
  bool told = false;
  while (DestroyConversation() == kDestroyNotCompleted) {
    if (!told) RZ_LOGW(kTag, "[%p] Destructor waits for the calls still inside.", this);
    told = true;
    // Another thread's destroy may be the one waiting: give it its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyPollMs));
  }
}

ConversationImpl* Conversation::Acquire() {
  std::lock_guard<std::mutex> lock(guard_mutex_);
  if (destroying_ || impl_ == nullptr) return nullptr;
  ++active_calls_;
  return impl_;
}

void Conversation::Release() {
  std::lock_guard<std::mutex> lock(guard_mutex_);
  --active_calls_;
}

Conversation* Conversation::CreateConversation(ConvEventCallback event_callback,
                                               ConvLogCallback log_callback, void* user_data) {
  if (CallbackGuard::IsInCallback()) return nullptr;
  std::lock_guard<std::mutex> lock(CreationMutex());
  Conversation* conversation = new Conversation();
  conversation->impl_ = new ConversationImpl(event_callback, log_callback, user_data, conversation);
  RZ_LOGD(kTag, "[%p] create impl(%p) with mesg_callback(%p) and et_callback(%p) and user_data(%p)",
          static_cast<void*>(conversation), static_cast<void*>(conversation->impl_),
          reinterpret_cast<void*>(event_callback), reinterpret_cast<void*>(log_callback),
          user_data);
  return conversation;
}

int Conversation::Connect(const char* json_config) {
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] Connect() cannot be invoked in callback.", this);
    return kInvokedInCallback;
  }
  if (destroying_) {
    RZ_LOGW(kTag, "[%p] Connect() rejected, conversation is destroying.", this);
    return kInvalidState;
  }
  ConversationImpl* impl = Acquire();
  CallScope scope(this, impl, &Conversation::Release);
  if (impl == nullptr) {
    if (destroying_) {
      RZ_LOGW(kTag, "[%p] Connect() rejected, conversation is destroying.", this);
      return kInvalidState;
    }
    RZ_LOGW(kTag, "[%p] Connect() rejected, conversation impl is null.", this);
    return kNotInitialized;
  }
  RZ_LOGD(kTag, "[%p] connect with impl(%p)", this, static_cast<void*>(impl));
  return impl->Connect(json_config);
}

int Conversation::Disconnect() {
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] Disconnect() cannot be invoked in callback.", this);
    return kInvokedInCallback;
  }
  if (destroying_) return 0;
  ConversationImpl* impl = Acquire();
  CallScope scope(this, impl, &Conversation::Release);
  if (impl == nullptr) return 0;
  bool expected = false;
  if (!disconnecting_.compare_exchange_strong(expected, true)) {
    RZ_LOGW(kTag, "[%p] Disconnect() already in progress.", this);
    return kAlreadyInvoked;
  }
  RZ_LOGD(kTag, "[%p] disconnect with impl(%p)", this, static_cast<void*>(impl));
  int code = 0;
  try {
    code = impl->Disconnect();
  } catch (...) {
    disconnecting_ = false;
    throw;
  }
  disconnecting_ = false;
  return code;
}

// The guard of the state query: 68 in a callback, 0 while destroying or
// without an implementation, 55 while disconnecting.
#define REDEZUR_FORWARD_GUARD(impl)                             \
  if (CallbackGuard::IsInCallback()) return kInvokedInCallback; \
  if (destroying_) return 0;                                    \
  if (disconnecting_) return kInvalidState;                     \
  ConversationImpl* impl = Acquire();                           \
  CallScope scope(this, impl, &Conversation::Release);          \
  if (impl == nullptr) return 0

// The guard of the calls that act on the conversation: one that did
// nothing is never answered with 0, so a host can tell what reached the
// conversation. 68 in a callback, 55 while destroying or disconnecting, 57
// once destroyed.
#define REDEZUR_ACTION_GUARD(impl)                              \
  if (CallbackGuard::IsInCallback()) return kInvokedInCallback; \
  if (destroyed_) return kNotInitialized;                       \
  if (destroying_ || disconnecting_) return kInvalidState;      \
  ConversationImpl* impl = Acquire();                           \
  CallScope scope(this, impl, &Conversation::Release);          \
  if (impl == nullptr) return destroying_ ? kInvalidState : kNotInitialized

int Conversation::Interrupt() {
  REDEZUR_ACTION_GUARD(impl);
  return impl->Interrupt();
}

// The audio calls' guard: the action guard, then the data.
#define REDEZUR_AUDIO_GUARD(impl, data, length)                                         \
  REDEZUR_ACTION_GUARD(impl);                                                           \
  if (data == nullptr || length == 0 || length > static_cast<unsigned long>(INT_MAX)) { \
    RZ_LOGD(kTag, "[%p] invalid parameters!", this);                                    \
    return kInvalidParameters;                                                          \
  }

int Conversation::SendAudioData(const unsigned char* data, unsigned long length,
                                EncoderType encoder_type, unsigned long timestamp_ms) {
  REDEZUR_AUDIO_GUARD(impl, data, length);
  return impl->SendAudioData(data, length, encoder_type, timestamp_ms);
}

int Conversation::SendRefData(const unsigned char* data, unsigned long length,
                              unsigned long timestamp_ms) {
  REDEZUR_AUDIO_GUARD(impl, data, length);
  return impl->SendRefData(data, length, timestamp_ms);
}

int Conversation::SendResponseData(const char* json) {
  REDEZUR_ACTION_GUARD(impl);
  return impl->SendResponseData(json);
}

int Conversation::GetResponse(const char* message) {
  REDEZUR_ACTION_GUARD(impl);
  return impl->GetResponse(message);
}

int Conversation::SetAction(ConvAction action, const unsigned char* data, unsigned long length) {
  REDEZUR_ACTION_GUARD(impl);
  if (static_cast<unsigned>(action) < 4) {
    data = nullptr;
    length = 0;
  }
  return impl->SetAction(action, data, length);
}

int Conversation::GetState(StateType type) {
  REDEZUR_FORWARD_GUARD(impl);
  return impl->GetState(type);
}

int Conversation::UpdateMessage(const char* json) {
  REDEZUR_ACTION_GUARD(impl);
  return impl->UpdateMessage(json);
}

#undef REDEZUR_FORWARD_GUARD
#undef REDEZUR_ACTION_GUARD
#undef REDEZUR_AUDIO_GUARD

const char* Conversation::GetVersion() {
  thread_local std::string version;
  version.clear();
  if (destroying_) return version.c_str();
  version = VersionUtils::GetVersion();
  return version.c_str();
}

const char* Conversation::GetParameter(const char* name) {
  thread_local std::string answer;
  answer.clear();
  if (name == nullptr || CallbackGuard::IsInCallback() || destroying_ || disconnecting_) {
    return answer.c_str();
  }
  ConversationImpl* impl = Acquire();
  CallScope scope(this, impl, &Conversation::Release);
  if (impl == nullptr) return answer.c_str();
  const char* text = impl->GetParameter(name);
  if (text != nullptr) answer = text;
  return answer.c_str();
}

int Conversation::DestroyConversation() {
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] DestroyConversation() cannot be invoked in callback.", this);
    return kInvokedInCallback;
  }
  bool expected = false;
  if (!destroying_.compare_exchange_strong(expected, true)) {
    RZ_LOGW(kTag, "[%p] DestroyConversation already in progress or done.", this);
    return destroyed_ ? 0 : kDestroyNotCompleted;
  }
  ConversationImpl* impl = nullptr;
  {
    std::unique_lock<std::mutex> lock(guard_mutex_);
    int polls = 0;
    while (active_calls_ != 0) {
      if (polls == kDestroyPolls) {
        const unsigned int active = active_calls_;
        destroying_ = false;
        lock.unlock();
        RZ_LOGW(kTag,
                "[%p] %d active calls, DestroyConversation not completed. Please try again later.",
                this, static_cast<int>(active));
        return kDestroyNotCompleted;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyPollMs));
      lock.lock();
      ++polls;
    }
    impl = impl_;
    impl_ = nullptr;
  }
  if (impl != nullptr) {
    RZ_LOGD(kTag, "[%p] DestroyConversation -->>", this);
    impl->DestroyConversation();
    RZ_LOGD(kTag, "[%p] Delete conversation impl(%p)", this, static_cast<void*>(impl));
    delete impl;
  } else {
    RZ_LOGD(kTag, "[%p] DestroyConversation with nothing.", this);
  }
  destroyed_ = true;
  RZ_LOGD(kTag, "[%p] DestroyConversation done.", this);
  return 0;
}

}  // namespace redezur
