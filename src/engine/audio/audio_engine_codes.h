#ifndef REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_CODES_H
#define REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_CODES_H

namespace redezur {

// Result codes of the audio engine, its handler and its component seams.
enum AudioEngineCode {
  kVadSuccess = 110,  // the detector's own success
  kVadExistsOrMissing = 113,
  kVadCreateFailed = 115,
  kNoEchoCanceller = 142,  // no canceller interface, or no canceller to run
  // The canceller's output outgrew the hold of a pause: the oldest were
  // dropped (logged with this code; the routes run on the library's threads).
  kAecHoldOverflow = 143,
  kAecModelMissing = 144,   // the canceller's model file is missing or unreadable
  kAecModelUnusable = 145,  // the model file was read but builds no canceller
  kKwsKeywordsRefused = 171,
  kKwsExistsOrMissing = 172,
  kKwsCreateFailed = 173,
  kKwsDestroyFailed = 174,
  kKwsStartFailed = 175,
  kKwsStopFailed = 176,
  kKwsAudioRefused = 177,
  kInvalidFrameLen = 53,
  // An inbound or outbound rate the rings or the uplink format cannot carry.
  kUnsupportedSampleRate = 53,
  kAudioWaitTimeout = 63,
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AUDIO_ENGINE_CODES_H
