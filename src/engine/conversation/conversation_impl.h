#ifndef REDEZUR_ENGINE_CONVERSATION_CONVERSATION_IMPL_H
#define REDEZUR_ENGINE_CONVERSATION_CONVERSATION_IMPL_H

#include <atomic>
#include <memory>
#include <mutex>

#include "conversation/model/conv_config.h"
#include "redezur/conv_types.h"
#include "redezur/conversation_callbacks.h"

namespace redezur {

class Conversation;
class ConvEngine;

// What stands behind one Conversation: the host's callbacks, the parsed
// configuration and at most one engine, born at Connect and deleted at
// Disconnect. One mutex serialises every operation.
class ConversationImpl {
 public:
  ConversationImpl(ConvEventCallback event_callback, ConvLogCallback log_callback, void* user_data,
                   Conversation* owner);
  ~ConversationImpl();
  ConversationImpl(const ConversationImpl&) = delete;
  ConversationImpl& operator=(const ConversationImpl&) = delete;

  int Connect(const char* json);
  int Disconnect();
  int DestroyConversation();
  int Interrupt();
  int SendAudioData(const unsigned char* data, unsigned long length, EncoderType encoder_type,
                    unsigned long timestamp_ms);
  int SendRefData(const unsigned char* data, unsigned long length, unsigned long timestamp_ms);
  int SendResponseData(const char* text);
  int GetResponse(const char* text);
  int SetAction(ConvAction action, const unsigned char* data, unsigned long length);
  int GetState(StateType type);
  int UpdateMessage(const char* text);
  // Valid until this thread's next GetParameter.
  const char* GetParameter(const char* name);
  // The host deleted its Conversation: its callbacks are called no more.
  // Safe from inside a host callback; takes no lock of the calls.
  void DetachHost();

 private:
  int DisconnectLocked();
  void OpenLogFile(const ConvConfig& config);
  // The engine a call acts on, under mutex_; null, with a warning naming
  // the call, when there is none or Connect has not succeeded.
  ConvEngine* ConnectedEngine(const char* call);

  Conversation* owner_;
  ConvEventCallback event_callback_;
  ConvLogCallback log_callback_;
  // Shared with every engine this makes, which reads it before each event.
  std::shared_ptr<std::atomic<bool>> host_gone_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ConvEngine> engine_;
  // Set by a Connect that succeeded, cleared by Disconnect: audio outside
  // it is refused with 57, never taken in silence.
  bool connected_ = false;  // under mutex_
  ConvConfig config_;
  std::mutex mutex_;
  void* user_data_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CONVERSATION_IMPL_H
