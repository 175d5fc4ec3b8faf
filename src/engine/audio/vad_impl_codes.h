#ifndef REDEZUR_ENGINE_AUDIO_VAD_IMPL_CODES_H
#define REDEZUR_ENGINE_AUDIO_VAD_IMPL_CODES_H

namespace redezur {

// Results of the local voice-activity detector.
enum VadImplCode : int {
  kVadSkipped = 0,  // Start while already detecting
  kVadOk = 110,
  kVadNoModelFile = 111,   // an engine file not readable
  kVadInvalidParam = 112,  // bad input, no engine, refused key, failed creation
  kVadInvalidState = 113,
  kVadDetectFailed = 114,
};

// Detector states; the first three are the detector's, the last two the
// voice status.
enum VadImplState : int {
  kVadIdle = 0,
  kVadReady = 1,
  kVadProcessing = 2,
  kVadSilenced = 3,
  kVadVoiceStarted = 4,
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_VAD_IMPL_CODES_H
