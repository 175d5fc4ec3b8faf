#ifndef REDEZUR_CONV_TYPES_H
#define REDEZUR_CONV_TYPES_H

// Enumerations shared by the host and the library.

namespace redezur {

// Result codes of the public calls and the engine (0 is success).
enum ConvErrorCode {
  kSuccess = 0,
  kNullPointer = 11,
  kInvalidConvMode = 13,  // interaction mode outside 0..6
  kInitFailed = 50,
  kConnectFailed = 51,
  kInvalidParameters = 53,
  kUnsupportedMode = 54,  // also: missing url, credentials or a keyword list that is no array
  kInvalidState = 55,     // also: the conversation is being disconnected or destroyed
  kAlreadyInvoked = 56,
  // No conversation for the call to act on: before Connect or after it
  // failed, after Disconnect or DestroyConversation, and once the
  // connection ended (the host is told ConnectionDisconnected), when
  // Disconnect is what is left to call.
  kNotInitialized = 57,
  kActionSkipped = 58,
  kWaitTimeout = 63,
  kInterruptDenied = 64,
  kInterruptAccepted = 65,
  kDestroyNotCompleted = 66,
  kInvalidAction = 67,
  kInvokedInCallback = 68,
  // SendAudioData/SendRefData: the library's queue of the host's audio
  // (512,000 bytes, 16 s of 16 kHz mono) is full; nothing of this call was
  // taken. Push the same audio again once the library has caught up.
  kAudioQueueFull = 69,
  kInitIncomplete = 100,
  kNoInteractionProtocol = 350,
};

// ConvEvent::GetStatusCode of a ConversationFailed event the library makes
// when the connection to the service fails; GetErrorMessage names the
// cause. A failure the service reports carries the service's own code, and
// a close of the connection by the service with a code other than 1000 or
// 1001 carries that WebSocket close code (1002 to 4999), with the service's
// reason as the message.
enum ConvFailureStatus {
  kFailureConnection = 51,       // no TCP connection, or it dropped
  kFailureUpgradeRefused = 301,  // the upgrade was answered with another status
  kFailureTlsSetup = 312,        // the TLS session could not be set up
  kFailureTlsHandshake = 313,    // no TLS peer, or its certificate is not trusted
  kFailureHandshake = 314,       // the upgrade could not be sent or was never answered
  kFailureNameResolution = 315,  // the host name did not resolve
};

// Interaction modes (the configuration's "mode").
enum ConvMode {
  kModeTapToTalk = 0,
  kModeMixDuplex = 1,
  kModePushToTalk = 2,
  kModeMixKwsDuplex = 3,
  kModeCloudDuplex = 4,
  kModeFullDuplex = 5,
  kModeTapToTalkOnce = 6,
};

// How commands and service messages travel.
enum ChainMode {
  kChainModeWebsocket = 0,
  kChainModeRTC = 1,
};

// Channel layout of two-channel audio handed to the host.
enum ChannelSelect {
  kChannelSelectFirst = 0,
  kChannelSelectSecond = 1,
  kChannelSelectStereo = 2,
};

// Level of the lines the host's log callback receives.
enum ConvLogLevel {
  kConvLogLevelVerbose = 0,
  kConvLogLevelDebug = 1,
  kConvLogLevelInfo = 2,
  kConvLogLevelWarning = 3,
  kConvLogLevelError = 4,
  kConvLogLevelNone = 5,
};

// Dialog state carried by a DialogStateChanged event.
enum DialogState {
  kDialogIdle = 0,
  kDialogListening = 1,
  kDialogResponding = 2,
  kDialogThinking = 3,
};

// Interruption policy carried by a DialogStateChanged event.
enum InterruptionPolicy {
  kInterruptionNone = 0,
  kInterruptionAccept = 1,
  kInterruptionDeny = 2,
  kInterruptionAsk = 3,
};

// Actions the host reports with Conversation::SetAction.
enum ConvAction {
  kMicStarted = 0,
  kMicStopped = 1,
  kPlayerStarted = 2,
  kPlayerStopped = 3,
  kAppEnterBackground = 4,
  kAppEnterForeground = 5,
  kEnableVoiceInterruption = 6,
  kDisableVoiceInterruption = 7,
  kVoiceMute = 8,
  kVoiceUnmute = 9,
  kStartHumanSpeech = 10,
  kStopHumanSpeech = 11,
  kCancelHumanSpeech = 12,
  kPullOutHeadphones = 13,
  kContinue = 14,
  kVoiceDetectedBegin = 15,
  kVoiceDetectedEnd = 16,
  kVoiceTimeout = 17,
  kKeywordTrusted = 18,
  kEnableMonologueMode = 19,
  kDisableMonologueMode = 20,
  kReturnToKwsListening = 21,
};

// What Conversation::GetState reports.
enum StateType {
  kStateTypeDialog = 0,
  kStateTypeConnection = 1,
  kStateTypeInterruptionPolicy = 2,
  kStateTypeMic = 3,
  kStateTypePlayer = 4,
  kStateTypeApp = 5,
};

// Encoding of the audio the host passes to SendAudioData (informative).
enum EncoderType {
  kEncoderTypePcm = 0,
  kEncoderTypeOpus = 1,
  kEncoderTypeOpu = 3,
  kEncoderTypeOpu2 = 4,
  kEncoderTypeRawOpus = 5,
};

}  // namespace redezur

#endif  // REDEZUR_CONV_TYPES_H
