#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_H

#include <cstdint>

namespace voredurera {

// One spotted keyword as the spotter reports it.
struct KwsKeywordInfo {
  float confidence;
  int32_t keyword_type;
  int32_t credibility;
  char keyword[128];
  char tag[32];
};

// Notices of the keyword spotter, called on its "kws_callback" thread.
// OnKeywordSpotted and OnKeywordTrusted run while the spotter holds its
// keyword-status lock: a listener must not call back into the spotter.
class KwsListener {
 public:
  virtual ~KwsListener() = default;
  virtual void OnKeywordSpotted(const KwsKeywordInfo& info) = 0;
  virtual void OnKeywordTrusted(const KwsKeywordInfo& info) = 0;
  virtual void OnKeywordStart() = 0;
  virtual void OnKeywordData(const uint8_t* data, int32_t bytes) = 0;
  virtual void OnKeywordEnd() = 0;
  virtual void OnKeywordInfo(int32_t keyword_type, const char* debug_wav_path) = 0;
  virtual void OnKeywordProactiveStopped() = 0;
};

// A local keyword spotter as the audio engine drives it. Create makes the
// spotting service from the resource directory unless a test installed a
// maker of its own with SetFactory (null restores the service).
class Kws {
 public:
  using Factory = Kws* (*)(const char* config_path, const char* resource_dir,
                           const char* packed_file, const char* name, int value);
  static void SetFactory(Factory factory);
  // Null when the spotter cannot be initialised (no model, say).
  static Kws* Create(const char* config_path, const char* resource_dir, const char* packed_file,
                     const char* name, int value);
  // Releases and deletes *kws; 0, or the release code. The caller's pointer
  // is left as it was: the caller clears it.
  static int Destroy(Kws** kws);

  virtual ~Kws() = default;
  virtual int Release() = 0;
  virtual void SetListener(KwsListener* listener) = 0;
  virtual int SetParam(const char* key, const char* value, int capacity) = 0;
  virtual int Start(const char* name) = 0;
  virtual int Stop() = 0;
  virtual int FinishDetection() = 0;
  virtual int UpdateData(const uint8_t* pcm, int32_t bytes) = 0;
  virtual bool NeedRestart() = 0;
  virtual int SetKeywords(const char* json) = 0;
  // Null when there is no list.
  virtual const char* GetKeywords() = 0;
  virtual int LoadGrammar(const char* content, int grammar_index) = 0;
  virtual int UnloadGrammar(int grammar_index) = 0;
  // The state (0 Idle, 1 Ready, 2 Recognizing); -1 from a spotter that
  // does not tell.
  virtual int GetState() const { return -1; }
  // True once the spotter has heard a keyword to its end and wants no more
  // audio until the keyword is finished; false from a spotter that does not
  // tell.
  virtual bool KeywordHeardOut() const { return false; }
  // The name of state, or of the current state when state is negative:
  // "Idle", "Ready", "Recognizing" or "unknown".
  const char* GetStateName(int state = -1) const;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_H
