#ifndef REDEZUR_AUDIO_ENGINE_KWS_H
#define REDEZUR_AUDIO_ENGINE_KWS_H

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

// The audio engine's handle on a local keyword spotter. The spotting
// service registers its maker with SetFactory; without one Create gives
// null and the engine reports the creation failure.
class Kws {
 public:
  using Factory = Kws* (*)(const char* config_path, const char* resource_dir,
                           const char* packed_file, const char* name, int value);
  static void SetFactory(Factory factory);
  static Kws* Create(const char* config_path, const char* resource_dir, const char* packed_file,
                     const char* name, int value);
  // 0, or the release code.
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
};

}  // namespace voredurera

#endif  // REDEZUR_AUDIO_ENGINE_KWS_H
