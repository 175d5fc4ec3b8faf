#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_RECOGNIZER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_RECOGNIZER_H

#include <cstdint>

#include "common/engine_core/kwsr/recognizer/kws_result.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_grammar.h"
#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"

namespace deradudo {

// Audio (16-bit PCM, format 1 or 4) or feature rows (floats, format 8 or
// 9999) pushed into the recognizer; length in bytes.
struct PimKwsAudioBlock {
  const void* data = nullptr;
  int32_t length = 0;
  int32_t format = 0;
};

// Feature rows around the last results: num_rows rows of dim floats.
struct PimKwsFeatureWindow {
  float* rows = nullptr;
  int32_t num_rows = 0;
  int32_t dim = 0;
};

// One aligned word of the first stage's best path.
struct PimKwsAlignItem {
  int32_t reserved = 0;
  float start_time = 0.0f;
  float end_time = 0.0f;
  char* word = nullptr;  // without blanks
};

// The multi-keyword recognizer as the keyword service uses it. Made and
// destroyed by the front-door functions; every call comes from one thread
// at a time. Codes are PimKwsCode or KwsrRecognizerCode values.
class PimKwsRecognizer {
 public:
  // Front door. The handle is set on success and cleared on failure.
  static int32_t CreateFromConfig(PimKwsRecognizer** handle, const char* config_path,
                                  const char* resource_dir, bool pass_through);
  static int32_t CreateFromPack(PimKwsRecognizer** handle, const char* pack_path,
                                bool pass_through);
  static int32_t Destroy(PimKwsRecognizer** handle);
  // 0 when the pack passes its integrity check, else kPimKwsConfigUnreadable.
  static int32_t CheckPack(const char* pack_path);

  virtual ~PimKwsRecognizer() = default;

  virtual int32_t InitFromConfig(const char* config_path, const char* resource_dir,
                                 bool pass_through) = 0;
  virtual int32_t InitFromPack(const char* pack_path, bool pass_through) = 0;
  virtual int32_t InitFromConfigs(const char* const* config_paths, const char* const* resource_dirs,
                                  int32_t count) = 0;
  virtual int32_t BeginUtterance() = 0;
  // config_path and resource_dir may be null (the recognizer's own options).
  virtual int32_t LoadGrammar(PimKwsGrammar* grammar, const char* name, const char* config_path,
                              const char* resource_dir) = 0;
  virtual int32_t UnloadGrammar(const char* name) = 0;
  virtual int32_t EnableGrammar(const char* name, bool enable) = 0;
  virtual int32_t PushAudio(const PimKwsAudioBlock& block) = 0;
  virtual int32_t Advance() = 0;
  // Nothing pending: 0 with both outputs untouched. Otherwise the old array
  // is freed and a new one of *count results stored; free it with
  // FreeResults.
  virtual int32_t GetResults(KwsResult** results, int32_t* count) = 0;
  // *window is null when there is nothing new.
  virtual int32_t GetFeatures(PimKwsFeatureWindow** window) = 0;
  virtual int32_t FreeFeatures(PimKwsFeatureWindow** window) = 0;
  // Frees the texts and the array, clears the pointer and zeroes *count.
  virtual int32_t FreeResults(KwsResult** results, int32_t* count) = 0;
  virtual int32_t EndUtterance() = 0;
  virtual int32_t NumFramesDecoded() = 0;
  // Keyword-list JSON of the first grammar, valid until the next call; null
  // without one.
  virtual const char* GetKeywordsParams() = 0;
  virtual int32_t ResetKeywordListParams(const char* json) = 0;
  virtual int32_t NumStages() = 0;
  virtual const char* GetVersion() = 0;
  virtual const char* GetModelVersion() = 0;
  virtual void SetFeatDumpEnabled(bool enabled) = 0;
  virtual void SetFeatDumpFile(const char* path) = 0;
  virtual void SetUtteranceKey(const char* key) = 0;
  virtual int32_t GetAlignResults(PimKwsAlignItem** items, int32_t* count) = 0;
  virtual int32_t FreeAlignResults(PimKwsAlignItem** items, int32_t* count) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_RECOGNIZER_H
