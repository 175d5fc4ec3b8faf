#ifndef REDEZUR_CONVERSATION_H
#define REDEZUR_CONVERSATION_H

#include <memory>

#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "redezur/conversation_callbacks.h"
#include "redezur/export.h"

namespace redezur {

class ConversationState;

// One spoken conversation with the dialog service. Create it with
// CreateConversation, Connect it with the JSON configuration, stream audio
// and actions, and free it with delete (or DestroyConversation first).
// Calls made from inside the library's callbacks are refused with 68, but a
// callback may delete the conversation (after ConnectionDisconnected, say):
// from then on no event or log line reaches the host, a call of it still
// running on another thread (the Connect or Disconnect that led to the
// event) returns normally without touching the freed object, and the
// teardown (threads, connection) finishes once the callback has returned.
class Conversation {
 public:
  REDEZUR_EXPORT Conversation();
  REDEZUR_EXPORT ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // With null user data the callbacks receive the conversation itself.
  REDEZUR_EXPORT static Conversation* CreateConversation(ConvEventCallback event_callback,
                                                         ConvLogCallback log_callback,
                                                         void* user_data);

  // WebSocket chain: returns 0 once the service has started the
  // conversation and a turn can begin (StartHumanSpeech may follow at once);
  // 63 when the service's start did not come through within 4 s, 51 when it
  // failed. RTC chain: returns before the service's messages, which the host
  // relays.
  REDEZUR_EXPORT int Connect(const char* json_config);
  // Returns after the host's callback has received the events the
  // disconnect makes (ConnectionDisconnected, ConversationCompleted) and
  // every event queued before them, waiting at most 4 s for the callback.
  REDEZUR_EXPORT int Disconnect();
  REDEZUR_EXPORT int Interrupt();
  // The audio calls take all of the buffer or none of it: 0 taken (also
  // when the conversation's current state skips audio, as while the dialog
  // is Idle or the voice is muted); 53 for no data, a length above INT_MAX
  // or above what the audio queue can ever hold (16 s of audio at its rate,
  // at least 512,000 bytes; reference audio at the outbound rate), so push
  // it in smaller parts; 57 before a successful Connect, after a failed
  // one, after Disconnect and after DestroyConversation; 55 while
  // disconnecting or destroying; 69 (kAudioQueueFull) while the queue is
  // full.
  // Both are 16-bit mono PCM: the microphone at the inbound "sample_rate",
  // the reference (what the device plays) at the outbound rate. Give the
  // reference in the microphone's framing: the same span of time per call,
  // before or with the microphone audio of that time (20 ms of each, the
  // reference first, as tools/demo/demo_host.cc does). They are paired by
  // their place in each stream, not by the time stamps.
  REDEZUR_EXPORT int SendAudioData(const unsigned char* data, unsigned long length,
                                   EncoderType encoder_type, unsigned long timestamp_ms = 0);
  REDEZUR_EXPORT int SendRefData(const unsigned char* data, unsigned long length,
                                 unsigned long timestamp_ms = 0);
  REDEZUR_EXPORT int SendResponseData(const char* json);
  REDEZUR_EXPORT int GetResponse(const char* message);
  REDEZUR_EXPORT int SetAction(ConvAction action, const unsigned char* data = nullptr,
                               unsigned long length = 0);
  REDEZUR_EXPORT int GetState(StateType type);
  REDEZUR_EXPORT int UpdateMessage(const char* json);
  // Both texts stay valid until the calling thread's next call of the same
  // operation.
  REDEZUR_EXPORT const char* GetVersion();
  REDEZUR_EXPORT const char* GetParameter(const char* name);
  // Waits up to 10 s for calls still inside; 66 when they do not finish.
  REDEZUR_EXPORT int DestroyConversation();

 private:
  // The guards and the implementation, shared with every call in progress.
  std::shared_ptr<ConversationState> state_;
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_H
