// The exported conversation: guards around every call, then the
// implementation. Each call keeps the shared state alive for its whole
// length and touches nothing else of this object once it is inside: the
// host may delete the object from its callback meanwhile.
#include "redezur/conversation.h"

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "engine/conversation/conversation_impl.h"
#include "engine/conversation/conversation_state.h"
#include "runtime/log/callback_guard.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "CONVERSATION";
constexpr int kDestroyRetryMs = 50;

std::mutex& CreationMutex() {
  static std::mutex mutex;
  return mutex;
}

// A call inside the implementation: counted in at construction, out on
// every path, through the state it holds.
class CallScope {
 public:
  explicit CallScope(std::shared_ptr<ConversationState> state)
      : state_(std::move(state)), impl_(state_->Acquire()) {}
  ~CallScope() {
    if (impl_ != nullptr) state_->Release();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  ConversationImpl* impl() const { return impl_; }
  ConversationState& state() const { return *state_; }

 private:
  std::shared_ptr<ConversationState> state_;
  ConversationImpl* impl_;
};

}  // namespace

Conversation::Conversation() : state_(std::make_shared<ConversationState>(this, nullptr)) {}

Conversation::~Conversation() {
  RZ_LOGD(kTag, "[%p] Destructing Conversation ...", this);
  if (state_->destroyed) {
    RZ_LOGD(kTag, "[%p] Already destroyed, skip destructor cleanup.", this);
    return;
  }
  RZ_LOGD(kTag, "[%p] Starting cleanup in destructor...", this);
  RZ_LOGD(kTag, "[%p] DestroyConversation in destruction -->>", this);
  if (CallbackGuard::IsInCallback()) {
    // Nothing can be joined from here: the teardown follows the callback.
    ConversationState::DestroyFromCallback(state_);
    return;
  }
  // The calls still inside hold the state, not this object; the destroy is
  // retried until the last of them has left (every call is bounded).
  bool told = false;
  while (state_->Destroy() == kDestroyNotCompleted) {
    if (!told) RZ_LOGW(kTag, "[%p] Destructor waits for the calls still inside.", this);
    told = true;
    // Another thread's destroy may be the one waiting: give it its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDestroyRetryMs));
  }
}

Conversation* Conversation::CreateConversation(ConvEventCallback event_callback,
                                               ConvLogCallback log_callback, void* user_data) {
  if (CallbackGuard::IsInCallback()) return nullptr;
  std::lock_guard<std::mutex> lock(CreationMutex());
  Conversation* conversation = new Conversation();
  ConversationImpl* impl =
      new ConversationImpl(event_callback, log_callback, user_data, conversation);
  conversation->state_ = std::make_shared<ConversationState>(conversation, impl);
  RZ_LOGD(kTag, "[%p] create impl(%p) with mesg_callback(%p) and et_callback(%p) and user_data(%p)",
          static_cast<void*>(conversation), static_cast<void*>(impl),
          reinterpret_cast<void*>(event_callback), reinterpret_cast<void*>(log_callback),
          user_data);
  return conversation;
}

int Conversation::Connect(const char* json_config) {
  const void* self = this;
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] Connect() cannot be invoked in callback.", self);
    return kInvokedInCallback;
  }
  if (state_->destroying) {
    RZ_LOGW(kTag, "[%p] Connect() rejected, conversation is destroying.", self);
    return kInvalidState;
  }
  CallScope call(state_);
  if (call.impl() == nullptr) {
    if (call.state().destroying) {
      RZ_LOGW(kTag, "[%p] Connect() rejected, conversation is destroying.", self);
      return kInvalidState;
    }
    RZ_LOGW(kTag, "[%p] Connect() rejected, conversation impl is null.", self);
    return kNotInitialized;
  }
  RZ_LOGD(kTag, "[%p] connect with impl(%p)", self, static_cast<void*>(call.impl()));
  return call.impl()->Connect(json_config);
}

int Conversation::Disconnect() {
  const void* self = this;
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] Disconnect() cannot be invoked in callback.", self);
    return kInvokedInCallback;
  }
  if (state_->destroying) return 0;
  CallScope call(state_);
  if (call.impl() == nullptr) return 0;
  ConversationState& state = call.state();
  bool expected = false;
  if (!state.disconnecting.compare_exchange_strong(expected, true)) {
    RZ_LOGW(kTag, "[%p] Disconnect() already in progress.", self);
    return kAlreadyInvoked;
  }
  RZ_LOGD(kTag, "[%p] disconnect with impl(%p)", self, static_cast<void*>(call.impl()));
  int code = 0;
  try {
    code = call.impl()->Disconnect();
  } catch (...) {
    state.disconnecting = false;
    throw;
  }
  state.disconnecting = false;
  return code;
}

// The guard of the state query: 68 in a callback, 0 while destroying or
// without an implementation, 55 while disconnecting.
#define REDEZUR_FORWARD_GUARD(call)                             \
  if (CallbackGuard::IsInCallback()) return kInvokedInCallback; \
  if (state_->destroying) return 0;                             \
  if (state_->disconnecting) return kInvalidState;              \
  CallScope call(state_);                                       \
  if (call.impl() == nullptr) return 0

// The guard of the calls that act on the conversation: one that did
// nothing is never answered with 0, so a host can tell what reached the
// conversation. 68 in a callback, 55 while destroying or disconnecting, 57
// once destroyed.
#define REDEZUR_ACTION_GUARD(call)                                       \
  if (CallbackGuard::IsInCallback()) return kInvokedInCallback;          \
  if (state_->destroyed) return kNotInitialized;                         \
  if (state_->destroying || state_->disconnecting) return kInvalidState; \
  CallScope call(state_);                                                \
  if (call.impl() == nullptr) return call.state().destroying ? kInvalidState : kNotInitialized

int Conversation::Interrupt() {
  REDEZUR_ACTION_GUARD(call);
  return call.impl()->Interrupt();
}

// The audio calls' guard: the action guard, then the data.
#define REDEZUR_AUDIO_GUARD(call, data, length)                                         \
  REDEZUR_ACTION_GUARD(call);                                                           \
  if (data == nullptr || length == 0 || length > static_cast<unsigned long>(INT_MAX)) { \
    RZ_LOGD(kTag, "[%p] invalid parameters!", static_cast<const void*>(this));          \
    return kInvalidParameters;                                                          \
  }

int Conversation::SendAudioData(const unsigned char* data, unsigned long length,
                                EncoderType encoder_type, unsigned long timestamp_ms) {
  REDEZUR_AUDIO_GUARD(call, data, length);
  return call.impl()->SendAudioData(data, length, encoder_type, timestamp_ms);
}

int Conversation::SendRefData(const unsigned char* data, unsigned long length,
                              unsigned long timestamp_ms) {
  REDEZUR_AUDIO_GUARD(call, data, length);
  return call.impl()->SendRefData(data, length, timestamp_ms);
}

int Conversation::SendResponseData(const char* json) {
  REDEZUR_ACTION_GUARD(call);
  return call.impl()->SendResponseData(json);
}

int Conversation::GetResponse(const char* message) {
  REDEZUR_ACTION_GUARD(call);
  return call.impl()->GetResponse(message);
}

int Conversation::SetAction(ConvAction action, const unsigned char* data, unsigned long length) {
  REDEZUR_ACTION_GUARD(call);
  if (static_cast<unsigned>(action) <= kPlayerStopped) {  // mic and player actions carry no data
    data = nullptr;
    length = 0;
  }
  return call.impl()->SetAction(action, data, length);
}

int Conversation::GetState(StateType type) {
  REDEZUR_FORWARD_GUARD(call);
  return call.impl()->GetState(type);
}

int Conversation::UpdateMessage(const char* json) {
  REDEZUR_ACTION_GUARD(call);
  return call.impl()->UpdateMessage(json);
}

#undef REDEZUR_FORWARD_GUARD
#undef REDEZUR_ACTION_GUARD
#undef REDEZUR_AUDIO_GUARD

const char* Conversation::GetVersion() {
  thread_local std::string version;
  version.clear();
  if (state_->destroying) return version.c_str();
  version = VersionUtils::GetVersion();
  return version.c_str();
}

const char* Conversation::GetParameter(const char* name) {
  thread_local std::string answer;
  answer.clear();
  if (name == nullptr || CallbackGuard::IsInCallback() || state_->destroying ||
      state_->disconnecting) {
    return answer.c_str();
  }
  CallScope call(state_);
  if (call.impl() == nullptr) return answer.c_str();
  const char* text = call.impl()->GetParameter(name);
  if (text != nullptr) answer = text;
  return answer.c_str();
}

int Conversation::DestroyConversation() {
  if (CallbackGuard::IsInCallback()) {
    RZ_LOGE(kTag, "[%p] DestroyConversation() cannot be invoked in callback.",
            static_cast<const void*>(this));
    return kInvokedInCallback;
  }
  // The state, not this object: a callback may delete it while this waits.
  std::shared_ptr<ConversationState> state = state_;
  return state->Destroy();
}

}  // namespace redezur
