#ifndef REDEZUR_CONV_EVENT_H
#define REDEZUR_CONV_EVENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "redezur/export.h"

namespace Json {
class Value;
}

namespace redezur {

// One record of what the conversation reports to the host: state changes,
// the service's messages (their JSON text plus the fields lifted out of
// it), audio, sound levels, network latency and errors. The host reads it
// through the getters during its callback; pointers returned by the getters
// are valid only while the event lives.
class ConvEvent {
 public:
  enum ConvEventType : int32_t {
    kConversationInvalid = -1,
    kConversationFailed = 0,
    kConversationConnected = 1,
    kConversationInitialized = 2,
    kConversationStarted = 3,
    kConversationCompleted = 4,
    kSentenceBegin = 5,
    kSentenceEnd = 6,
    kDataOutputStarted = 7,
    kDataOutputCompleted = 8,
    kBinary = 9,
    kSoundLevel = 10,
    kDialogStateChanged = 11,
    kRequestAccepted = 12,
    kRequestDenied = 13,
    kVoiceRequestAccepted = 14,
    kVoiceRequestDenied = 15,
    kConnectionDisconnected = 16,
    kConnectionConnected = 17,
    kSpeechContent = 18,
    kRespondingContent = 19,
    kNetworkStatus = 20,
    kKeywordSpotted = 21,
    kKeywordTrusted = 22,
    kVoiceTimeout = 23,
    kWaitingForWakeUp = 24,
    kSpeechRecognizing = 25,
    kOtherMessage = 29,
    kUserBinary = 30,
    kRTCMessage = 31,
    kStart = 32,
    kStop = 33,
    kSendSpeech = 34,
    kStopSpeech = 35,
    kRequestToSpeak = 36,
    kRequestToRespond = 37,
    kLocalRespondingStarted = 38,
    kLocalRespondingEnded = 39,
    kAvatarStateChanged = 40,
  };

  // Built inside the library only.
  ConvEvent();
  // A host may keep a copy of an event beyond its callback.
  REDEZUR_EXPORT ConvEvent(const ConvEvent& other);
  // A copy; a non-empty task id replaces the task id, a non-empty dialog id
  // both the dialog and the session id.
  ConvEvent(const ConvEvent& other, const std::string& task_id, const std::string& dialog_id);
  // Takes over other's contents (other is left empty) with the overrides of
  // the copy above; for an owner that drops other right after.
  ConvEvent(ConvEvent&& other, const std::string& task_id, const std::string& dialog_id);
  // A service message: the type and ids come from the text.
  explicit ConvEvent(const std::string& text);
  ConvEvent(const std::string& text, const std::string& task_id, const std::string& local_task_id);
  // The same for a text already read: *document is the text parsed as one
  // JSON object. The event takes the text and the ids and writes the local
  // task id into *document's header.
  ConvEvent(std::string&& text, Json::Value* document, std::string&& task_id,
            std::string&& local_task_id);
  // A service message or a failure: a text that does not parse makes a
  // ConversationFailed event carrying error_text (or the text) and status.
  ConvEvent(const std::string& text, const std::string& error_text, int status_code);
  ConvEvent(const std::string& text, const std::string& error_text, int status_code, bool terminate,
            const std::string& local_task_id);
  explicit ConvEvent(ConvEventType type);
  ConvEvent(ConvEventType type, const std::string& task_id, const std::string& dialog_id,
            const std::string& local_task_id);
  // Synthesised audio from the service (type Binary).
  ConvEvent(std::vector<uint8_t>&& data, const std::string& text, const std::string& local_task_id);
  // An audio event; a sample rate of 0 means 16000. For UserBinary the
  // sound level of the second channel is computed.
  ConvEvent(std::vector<uint8_t>&& data, ConvEventType type, int sample_rate, int channel_select);
  // A sound-level report.
  ConvEvent(int sound_level, const std::string& dialog_id, float sound_db);
  REDEZUR_EXPORT ~ConvEvent();

  // Copies every field, the text and the audio.
  REDEZUR_EXPORT ConvEvent& operator=(const ConvEvent& other);

  // A failure whose text names no cause where the event reads one: the
  // status and the message, each only where the text gave none.
  void FillFailureCause(int status_code, const std::string& error_message);
  // For ConversationFailed: the cause's code (docs/codes.md); else the
  // payload's error_code when the message carried one, or 0.
  REDEZUR_EXPORT int GetStatusCode() const;
  // The service's message as compact JSON text, with header.local_task_id
  // added; "" for events the library makes without a text.
  REDEZUR_EXPORT const char* GetAllResponse() const;
  // Replaces that text only (null: ""); the other fields keep their values.
  REDEZUR_EXPORT void UpdateAllResponse(const char* text);
  // The error text while the type is ConversationFailed, else "".
  REDEZUR_EXPORT const char* GetErrorMessage() const;
  REDEZUR_EXPORT ConvEventType GetMsgType() const;
  // Changes the type only, for a host that relabels a copy.
  REDEZUR_EXPORT void SetMsgType(ConvEventType type);
  // For RTCMessage: the command's kind, kStart to kAvatarStateChanged.
  REDEZUR_EXPORT ConvEventType GetSubMsgType() const;
  // Name of type, or of the event's own type when type is negative. The
  // text lives in the event until the next call.
  REDEZUR_EXPORT const char* GetMsgTypeString(int type = -1);
  // For DialogStateChanged: the new state, a DialogState.
  REDEZUR_EXPORT int GetDialogStateChanged() const;
  // Changes the dialog state of a DialogStateChanged event and rewrites
  // payload.output.state in its text.
  REDEZUR_EXPORT void SetDialogStateChanged(int dialog_state);
  // The same on the reading the text was written from (null: the text is
  // read); the reading changes with the text.
  void SetDialogStateChanged(int dialog_state, Json::Value* reading);
  // For DialogStateChanged: the service's interruption policy, an
  // InterruptionPolicy (kInterruptionNone when it gave none).
  REDEZUR_EXPORT int GetInterruptionPolicy() const;
  // For ConversationFailed: true when the failure ends the conversation.
  REDEZUR_EXPORT bool GetTerminate() const;
  // The ids the service's message carried ("" when it carried none): the
  // task, the session, the dialog (from the header or the output) and the
  // round (payload.output.round_id).
  REDEZUR_EXPORT const char* GetTaskId() const;
  REDEZUR_EXPORT const char* GetSessionId() const;
  REDEZUR_EXPORT const char* GetDialogId() const;
  REDEZUR_EXPORT const char* GetRoundId() const;
  // The audio of Binary (the answer, 16-bit PCM at downstream.sample_rate
  // when the library decodes it, else as the service sent it) and
  // UserBinary events: a copy, the bytes in place (null when there are
  // none) and their count.
  REDEZUR_EXPORT std::vector<uint8_t> GetBinaryData() const;
  REDEZUR_EXPORT const char* GetBinaryDataInChar() const;
  REDEZUR_EXPORT int GetBinaryDataSize() const;
  // For SoundLevel: the level of the microphone audio just taken, in dB
  // (-160 for digital silence) and from 0 to 100.
  REDEZUR_EXPORT float GetSoundDb() const;
  REDEZUR_EXPORT int GetSoundLevel() const;
  // For UserBinary: the audio's rate and the configuration's
  // channel_select. 0 for Binary.
  REDEZUR_EXPORT int GetSampleRate() const;
  REDEZUR_EXPORT int GetChannelSelect() const;
  // For NetworkStatus: 1, and the round trip of the last keep-alive ping
  // in ms.
  REDEZUR_EXPORT int GetNetworkEvent() const;
  REDEZUR_EXPORT int GetNetworkLatency() const;

  // Type of a service message name; kOtherMessage for an unknown one. For
  // request kinds the type is kRTCMessage and *sub_type the kind.
  static ConvEventType TypeOfName(const std::string& name, ConvEventType* sub_type);
  // A heap copy that takes over the other's text and bytes instead of
  // copying them; the other keeps its type, ids and flags.
  static ConvEvent* NewTakingContents(ConvEvent* other);

 private:
  // Lifts type, ids and flags out of all_response_; *root receives the
  // parsed document. False when the text is not a JSON object (and the
  // event is not Binary).
  bool ParseResponse(Json::Value* root);
  // What ParseResponse lifts out of a parsed object.
  void LiftFields(const Json::Value& root);
  void ApplyName(const std::string& name);
  void WriteLocalTaskId(Json::Value* root);
  void ComputeUserBinaryLevel();

  int32_t status_code_ = 0;
  std::string all_response_;
  std::string error_message_;
  ConvEventType msg_type_ = kConversationInvalid;
  ConvEventType sub_msg_type_ = kConversationInvalid;
  std::string msg_type_name_;
  int32_t dialog_state_changed_ = 0;
  int32_t interruption_policy_ = 0;
  std::string task_id_;
  std::string local_task_id_;
  std::string session_id_;
  std::string dialog_id_;
  std::string round_id_;
  bool terminate_ = false;
  std::vector<uint8_t> binary_data_;
  float sound_db_ = 0.0f;
  int32_t sound_level_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channel_select_ = 2;
  int32_t network_event_ = 0;
  int32_t network_latency_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_CONV_EVENT_H
