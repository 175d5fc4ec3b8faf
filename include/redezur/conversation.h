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
// Calls made inside a callback answer 68 (kInvokedInCallback), except
// GetVersion, GetParameter (which gives "" there) and CreateConversation.
// A callback may delete the conversation, though (after
// ConnectionDisconnected, say): from then on no event or log line reaches
// the host, a call of it still running on another thread (the Connect or
// Disconnect that led to the event) returns normally without touching the
// freed object, and the teardown (threads, connection) finishes once the
// callback has returned.
// docs/ tells the keys, events, codes and threads in full.
class Conversation {
 public:
  // Use CreateConversation: a conversation made here has no implementation
  // and its calls answer 57.
  REDEZUR_EXPORT Conversation();
  // Destroys the conversation first when DestroyConversation was not
  // called; inside one of its own callbacks, as the class comment says.
  REDEZUR_EXPORT ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // With null user data the callbacks receive the conversation itself.
  // Null when called inside a callback.
  REDEZUR_EXPORT static Conversation* CreateConversation(ConvEventCallback event_callback,
                                                         ConvLogCallback log_callback,
                                                         void* user_data);

  // WebSocket chain: returns 0 once the service has started the
  // conversation and a turn can begin (StartHumanSpeech may follow at once);
  // 51 when the connection or the service's start failed, or the start went
  // unanswered within recv_timeout (at most 4 s), with a ConversationFailed
  // event queued that may reach the callback after the return; 63 when the
  // engine did not start within init_timeout. RTC chain: returns before the
  // service's messages, which the host relays.
  REDEZUR_EXPORT int Connect(const char* json_config);
  // Returns after the host's callback has received the events the
  // disconnect makes (ConnectionDisconnected, ConversationCompleted) and
  // every event queued before them, waiting at most 4 s for the callback.
  REDEZUR_EXPORT int Disconnect();
  // Asks the service to stop answering so the human can speak (a
  // RequestToSpeak): 0 when it was sent, and the service's RequestAccepted
  // or RequestDenied follows; 64 with a RequestDenied event when the
  // service's interruption_policy is Deny; 55 while the dialog is Listening
  // (push-to-talk: unless it is Responding or Thinking) or not connected;
  // 63 when the engine did not answer within 4 s.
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
  // reference first, as examples/duplex_local_engines.cc does). They are
  // paired by their place in each stream, not by the time stamps.
  REDEZUR_EXPORT int SendAudioData(const unsigned char* data, unsigned long length,
                                   EncoderType encoder_type, unsigned long timestamp_ms = 0);
  REDEZUR_EXPORT int SendRefData(const unsigned char* data, unsigned long length,
                                 unsigned long timestamp_ms = 0);
  // Has the service answer with the host's own content: the members of
  // json, an object such as {"type":"prompt","text":"..."}, go into a
  // RequestToRespond command. Waits up to 4 s for the engine: 0 sent, 53
  // for null or text that is not JSON, 63 on the wait.
  REDEZUR_EXPORT int SendResponseData(const char* json);
  // RTC chain: hands the library one message of the service (its JSON
  // text) that the host received on its own connection; the events it
  // makes follow through the callback. Does nothing (0) on the WebSocket
  // chain. 53 for null.
  REDEZUR_EXPORT int GetResponse(const char* message);
  // Tells the conversation what the device or the human did; 0 when taken.
  // data and length are ignored for the microphone and player actions
  // (0 to 3). The push-to-talk turn actions (kStartHumanSpeech,
  // kStopHumanSpeech, kCancelHumanSpeech) answer 55 in any other mode or
  // state; kVoiceDetectedBegin may carry the speech audio already
  // captured; kKeywordTrusted carries {"keyword_str":..,"keyword_tag":..}
  // as text; kVoiceTimeout and numbers outside ConvAction answer 67. The
  // actions that send a command wait up to 4 s for the engine (63).
  // docs/calls.md tells each action.
  REDEZUR_EXPORT int SetAction(ConvAction action, const unsigned char* data = nullptr,
                               unsigned long length = 0);
  // The current value of one state: the dialog state (a DialogState),
  // the connection (1 connected, 0 not), the service's interruption policy,
  // and the last microphone, player and app action given to SetAction
  // (kMicStopped, 99 and kAppEnterForeground until one is). -2 for an
  // unknown type; 0 before the first Connect.
  REDEZUR_EXPORT int GetState(StateType type);
  // The host's update while the conversation runs; json is an object whose
  // "type" says what it is: "update_orv_parameters",
  // "update_custom_orv_parameters", "update_info", "update_custom_message",
  // "rtc" (an avatar's state change) or "update_local_modules" (new
  // keywords for the local spotter, the only one that waits: up to 4 s,
  // 63, and answers the spotter's code). The others are queued and answer
  // 0, so a fault in their contents is only logged; "rtc" answers 361 where
  // the protocol mode has no such command. 53 for null, text that is not a
  // JSON object, or an unknown type. docs/calls.md shows each shape.
  REDEZUR_EXPORT int UpdateMessage(const char* json);
  // Both texts stay valid until the calling thread's next call of the same
  // operation. GetVersion: the library's version, such as "V1.4.13-02E-...".
  // GetParameter: "version", "app_code", or, once connected,
  // "keywords_list" (the spotter's word list as JSON); "" for any other
  // name, inside a callback and while disconnecting or destroying.
  REDEZUR_EXPORT const char* GetVersion();
  REDEZUR_EXPORT const char* GetParameter(const char* name);
  // Disconnects and frees the engine; later calls answer 57. Waits up to
  // 10 s for calls still inside; 66 when they do not finish (call it
  // again). 0 when already destroyed.
  REDEZUR_EXPORT int DestroyConversation();

 private:
  // The guards and the implementation, shared with every call in progress.
  std::shared_ptr<ConversationState> state_;
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_H
