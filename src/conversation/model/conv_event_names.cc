// Names of the event types and the service message names they come from.
#include <cstring>

#include "redezur/conv_event.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "ConvEvent";

// Maps a service message name to a main and a sub type. The two are equal except for the rows from
// "Start" down, where kRTCMessage groups several messages and the sub type tells them apart.
struct NameEntry {
  const char* name;
  ConvEvent::ConvEventType type;
  ConvEvent::ConvEventType sub_type;
};

// Service message names, compared exactly.
const NameEntry kMessageNames[] = {
    {"Error", ConvEvent::kConversationFailed, ConvEvent::kConversationFailed},
    {"TaskFailed", ConvEvent::kConversationFailed, ConvEvent::kConversationFailed},
    {"Started", ConvEvent::kConversationStarted, ConvEvent::kConversationStarted},
    {"Stopped", ConvEvent::kConversationCompleted, ConvEvent::kConversationCompleted},
    {"SpeechBegin", ConvEvent::kSentenceBegin, ConvEvent::kSentenceBegin},
    {"SpeechStarted", ConvEvent::kSentenceBegin, ConvEvent::kSentenceBegin},
    {"SpeechEnded", ConvEvent::kSentenceEnd, ConvEvent::kSentenceEnd},
    {"RespondingStarted", ConvEvent::kDataOutputStarted, ConvEvent::kDataOutputStarted},
    {"RespondingEnded", ConvEvent::kDataOutputCompleted, ConvEvent::kDataOutputCompleted},
    {"Binary", ConvEvent::kBinary, ConvEvent::kBinary},
    {"DialogStateChanged", ConvEvent::kDialogStateChanged, ConvEvent::kDialogStateChanged},
    {"RequestAccepted", ConvEvent::kRequestAccepted, ConvEvent::kRequestAccepted},
    {"RequestDenied", ConvEvent::kRequestDenied, ConvEvent::kRequestDenied},
    {"SpeechContent", ConvEvent::kSpeechContent, ConvEvent::kSpeechContent},
    {"RespondingContent", ConvEvent::kRespondingContent, ConvEvent::kRespondingContent},
    {"NetworkStatus", ConvEvent::kNetworkStatus, ConvEvent::kNetworkStatus},
    {"KeywordSpotted", ConvEvent::kKeywordSpotted, ConvEvent::kKeywordSpotted},
    {"KeywordTrusted", ConvEvent::kKeywordTrusted, ConvEvent::kKeywordTrusted},
    {"VoiceTimeout", ConvEvent::kVoiceTimeout, ConvEvent::kVoiceTimeout},
    {"WaitingForWakeUp", ConvEvent::kWaitingForWakeUp, ConvEvent::kWaitingForWakeUp},
    {"SpeechRecognizing", ConvEvent::kSpeechRecognizing, ConvEvent::kSpeechRecognizing},
    {"UserBinary", ConvEvent::kUserBinary, ConvEvent::kUserBinary},
    {"RTCMessage", ConvEvent::kRTCMessage, ConvEvent::kRTCMessage},
    {"Start", ConvEvent::kRTCMessage, ConvEvent::kStart},
    {"StartedReceived", ConvEvent::kRTCMessage, ConvEvent::kStart},
    {"Stop", ConvEvent::kRTCMessage, ConvEvent::kStop},
    {"SendSpeech", ConvEvent::kRTCMessage, ConvEvent::kSendSpeech},
    {"StopSpeech", ConvEvent::kRTCMessage, ConvEvent::kStopSpeech},
    {"RequestToSpeak", ConvEvent::kRTCMessage, ConvEvent::kRequestToSpeak},
    {"RequestToRespond", ConvEvent::kRTCMessage, ConvEvent::kRequestToRespond},
    {"LocalRespondingStarted", ConvEvent::kRTCMessage, ConvEvent::kLocalRespondingStarted},
    {"LocalRespondingEnded", ConvEvent::kRTCMessage, ConvEvent::kLocalRespondingEnded},
    {"AvatarStateChanged", ConvEvent::kRTCMessage, ConvEvent::kAvatarStateChanged},
};

// Names of the types 0..40; null where a number has no type.
const char* const kTypeNames[] = {
    "ConversationFailed",
    "ConversationConnected",
    "ConversationInitialized",
    "ConversationStarted",
    "ConversationCompleted",
    "SentenceBegin",
    "SentenceEnd",
    "DataOutputStarted",
    "DataOutputCompleted",
    "Binary",
    "SoundLevel",
    "DialogStateChanged",
    "RequestAccepted",
    "RequestDenied",
    "VoiceRequestAccepted",
    "VoiceRequestDenied",
    "ConnectionDisconnected",
    "ConnectionConnected",
    "SpeechContent",
    "RespondingContent",
    "NetworkStatus",
    "KeywordSpotted",
    "KeywordTrusted",
    "VoiceTimeout",
    "WaitingForWakeUp",
    "SpeechRecognizing",
    nullptr,
    nullptr,
    nullptr,
    "OtherMessage",
    "UserBinary",
    "RTCMessage",
    "Start",
    "Stop",
    "SendSpeech",
    "StopSpeech",
    "RequestToSpeak",
    "RequestToRespond",
    "LocalRespondingStarted",
    "LocalRespondingEnded",
    "AvatarStateChanged",
};

}  // namespace

// Finds the types for a service message name by walking the table until the first exact match.
// Several names may share a result: "Error" and "TaskFailed" both give kConversationFailed, and
// "Start" and "StartedReceived" both give kRTCMessage with kStart. Case matters, so "started" is
// not found. sub_type may be null if the caller needs only the main type.
ConvEvent::ConvEventType ConvEvent::TypeOfName(const std::string& name, ConvEventType* sub_type) {
  for (const NameEntry& entry : kMessageNames) {
    if (name == entry.name) {
      if (sub_type != nullptr) *sub_type = entry.sub_type;
      return entry.type;
    }
  }
  // An unknown name is not an error: both results become kOtherMessage, so the output is set on
  // each path when a pointer was given.
  if (sub_type != nullptr) *sub_type = kOtherMessage;
  return kOtherMessage;
}

// Returns a printable name for type, or for this event's own type when type is negative. The text
// is kept in msg_type_name_, so the next call on the same event overwrites it; copy the first
// result before asking for a second. These are names of the enum types, not service names:
// kSentenceBegin gives "SentenceBegin", although the service sends "SpeechBegin" or
// "SpeechStarted".
const char* ConvEvent::GetMsgTypeString(int type) {
  // Set first as the fallback, so the error path below only has to log.
  msg_type_name_ = "Unknown";
  const int value = type < 0 ? static_cast<int>(msg_type_) : type;
  // Tested apart from the table, which has no entry for this type.
  if (value == kConversationInvalid) {
    msg_type_name_ = "ConversationInvalid";
  } else if (value >= 0 && value < static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0])) &&
             kTypeNames[value] != nullptr) {
    // Reached only for an index inside the table whose entry isn't null. 9 gives "Binary"; 26 is
    // in range but its entry is null, and 41 is past the end, so both are logged and return
    // "Unknown". A new type needs its name at the matching position, since the number itself is
    // the index.
    msg_type_name_ = kTypeNames[value];
  } else {
    RZ_LOGE(kTag, "invalid msg_type %d !!!", value);
  }
  return msg_type_name_.c_str();
}

}  // namespace redezur
