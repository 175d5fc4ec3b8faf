#ifndef REDEZUR_AEC_API_AEC_CODES_H
#define REDEZUR_AEC_API_AEC_CODES_H

namespace redezur {

// Result codes of the echo canceller's thread and aligner.
enum AecCode : int {
  kAecOk = 0,
  kAecFeInitFailed = -1,    // the front end could not be built
  kAecWrongFrameSize = -1,  // a pushed frame is not one callback frame
  kAecNoEngine = -1,        // no front end to apply a setting to
  kAecBadConfig = -2,       // rates or callback frame length the engine cannot run
  kAecEngineStopped = -3,   // the worker has ended; audio is not processed
  kAecNotInitialized = -4,  // Init has not succeeded
};

}  // namespace redezur

#endif  // REDEZUR_AEC_API_AEC_CODES_H
