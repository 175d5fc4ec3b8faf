#ifndef REDEZUR_ENGINE_CONVERSATION_CONVERSATION_STATE_H
#define REDEZUR_ENGINE_CONVERSATION_CONVERSATION_STATE_H

#include <atomic>
#include <memory>
#include <mutex>

namespace redezur {

class ConversationImpl;

// What the calls of one Conversation share: its guards, the count of calls
// inside and the implementation. Every call holds it by a shared reference
// for its whole length, so a host that deletes its Conversation from inside
// its own callback, while one of its calls is still inside, frees nothing
// that call still reads; the teardown then runs once the calls have left
// and the callback has returned.
class ConversationState {
 public:
  // `handle` is the Conversation's address, only ever printed.
  ConversationState(const void* handle, ConversationImpl* impl);
  ~ConversationState();
  ConversationState(const ConversationState&) = delete;
  ConversationState& operator=(const ConversationState&) = delete;

  const void* handle() const { return handle_; }

  // Counts a call in; null (nothing counted) while destroying or without an
  // implementation.
  ConversationImpl* Acquire();
  // Counts a call out; the last one out finishes a teardown left to it.
  void Release();

  // DestroyConversation from a host thread: waits up to 10 s for the calls
  // inside, 66 when they do not leave, 0 once the implementation is gone.
  int Destroy();
  // The host deleted its Conversation inside one of its callbacks, where
  // nothing may be joined: no more calls enter, the host hears nothing more,
  // and the teardown runs on the last call out or, with none inside, on a
  // thread of its own, which waits for the callback to return.
  static void DestroyFromCallback(const std::shared_ptr<ConversationState>& self);

  std::atomic<bool> destroying{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> disconnecting{false};

 private:
  // Hands the implementation from impl_ to the teardown; under guard_mutex_.
  ConversationImpl* TakeForTeardownLocked();
  void FinishTeardown(ConversationImpl* impl);

  const void* handle_;
  std::mutex guard_mutex_;
  unsigned int active_calls_ = 0;     // under guard_mutex_
  ConversationImpl* impl_ = nullptr;  // owned, under guard_mutex_
  // The implementation a teardown is taking apart, until it is freed: a
  // delete in a callback during that teardown still silences it.
  ConversationImpl* tearing_down_ = nullptr;  // under guard_mutex_
  bool teardown_on_release_ = false;          // under guard_mutex_
  bool deleted_in_callback_ = false;          // under guard_mutex_
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CONVERSATION_STATE_H
