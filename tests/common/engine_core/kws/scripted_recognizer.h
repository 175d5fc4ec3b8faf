#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_KWS_SCRIPTED_RECOGNIZER_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_KWS_SCRIPTED_RECOGNIZER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws.h"
#include "common/engine_core/kws/kws_impl.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

namespace voredurera {
namespace testing {

// One result the scripted recognizer hands out.
struct ScriptResult {
  float start_time;
  float end_time;
  int32_t credibility;
  float confidence = 0.5f;
  int32_t type = 0;
  float tail_speech_begin = -1.0f;
  std::string keyword = "hello";
};

// A recognizer that reports what its script says once enough audio came
// in: cue i is due when the bytes pushed reach at_bytes. Stands in for the
// model so the service's threads and machines can be driven exactly.
class ScriptedRecognizer : public deradudo::PimKwsRecognizer {
 public:
  struct Cue {
    int64_t at_bytes;
    std::vector<ScriptResult> results;
  };

  explicit ScriptedRecognizer(std::vector<Cue> cues = {}) : cues_(std::move(cues)) {}
  ~ScriptedRecognizer() override;

  int32_t InitFromConfig(const char*, const char*, bool) override { return 0; }
  int32_t InitFromPack(const char*, bool) override { return 0; }
  int32_t InitFromConfigs(const char* const*, const char* const*, int32_t) override { return 0; }
  int32_t BeginUtterance() override;
  int32_t LoadGrammar(deradudo::PimKwsGrammar*, const char* name, const char*,
                      const char*) override;
  int32_t UnloadGrammar(const char* name) override;
  int32_t EnableGrammar(const char* name, bool enable) override;
  int32_t PushAudio(const deradudo::PimKwsAudioBlock& block) override;
  int32_t Advance() override { return advance_code; }
  int32_t GetResults(deradudo::KwsResult** results, int32_t* count) override;
  int32_t GetFeatures(deradudo::PimKwsFeatureWindow** window) override;
  int32_t FreeFeatures(deradudo::PimKwsFeatureWindow** window) override;
  int32_t FreeResults(deradudo::KwsResult** results, int32_t* count) override;
  int32_t EndUtterance() override;
  int32_t NumFramesDecoded() override { return static_cast<int32_t>(pushed_ / 320); }
  const char* GetKeywordsParams() override { return keywords.empty() ? nullptr : keywords.c_str(); }
  // Refuses texts naming "bad", raises for texts naming "throw".
  int32_t ResetKeywordListParams(const char* json) override;
  int32_t NumStages() override { return 1; }
  const char* GetVersion() override { return "1.0.0"; }
  const char* GetModelVersion() override { return "scripted"; }
  void SetFeatDumpEnabled(bool) override {}
  void SetFeatDumpFile(const char*) override {}
  void SetUtteranceKey(const char*) override {}
  int32_t GetAlignResults(deradudo::PimKwsAlignItem**, int32_t*) override { return 0; }
  int32_t FreeAlignResults(deradudo::PimKwsAlignItem**, int32_t*) override { return 0; }

  int64_t pushed() const { return pushed_; }
  // Calls seen, one line each ("enable main 1", "begin", "end", ...).
  std::vector<std::string> Calls();

  int32_t advance_code = 0;
  int32_t push_code = 0;
  std::string keywords;
  // Feature rows handed out with every result (dim floats each).
  int32_t feature_dim = 0;
  int32_t feature_rows = 0;

 private:
  void Note(const std::string& call);

  std::vector<Cue> cues_;
  size_t next_cue_ = 0;
  std::atomic<int64_t> pushed_{0};
  std::vector<int32_t> formats_;
  bool due_ = false;
  float feature_value_ = 0.0f;
  std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

// The service with a scripted recognizer in place of the model search and
// no default grammars.
class ScriptedKws : public KwsImpl {
 public:
  explicit ScriptedKws(ScriptedRecognizer* recognizer, const char* config_path = nullptr)
      : KwsImpl(config_path, "svc", nullptr), recognizer_(recognizer) {}
  ~ScriptedKws() override = default;

  // The next time "kws_callback" has looked at the keyword it streams, it
  // waits there (up to 10 s) until the recognizer has heard the keyword out.
  void HoldStreamingOnce();
  // Waits (at most timeout_ms) until the callback thread is held.
  bool WaitHeld(int timeout_ms = 30000);

 protected:
  int CreateRecognizer(const std::string&, const char*,
                       deradudo::PimKwsRecognizer** recognizer) override {
    *recognizer = recognizer_;
    return recognizer_ != nullptr ? 0 : 101;
  }
  int LoadDefaultGrammars(deradudo::PimKwsRecognizer*, const std::string&) override { return 0; }

 private:
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
  };

  ScriptedRecognizer* recognizer_;
  // Shared with the hook, which may still run while this object goes.
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

// Records the listener's notices in order; tests wait for them. Declare it
// before the service: the service's threads may still call it when a check
// fails and the test returns early.
class RecordingListener : public KwsListener {
 public:
  struct Notice {
    std::string what;  // "spotted", "trusted", "start", "data", "end", "info", "proactive"
    KwsKeywordInfo info;
    int32_t bytes = 0;
  };

  void OnKeywordSpotted(const KwsKeywordInfo& info) override { Add("spotted", &info, 0); }
  void OnKeywordTrusted(const KwsKeywordInfo& info) override { Add("trusted", &info, 0); }
  void OnKeywordStart() override { Add("start", nullptr, 0); }
  void OnKeywordData(const uint8_t* data, int32_t bytes) override;
  void OnKeywordEnd() override { Add("end", nullptr, 0); }
  void OnKeywordInfo(int32_t type, const char* path) override;
  void OnKeywordProactiveStopped() override { Add("proactive", nullptr, 0); }

  // Waits (at most timeout_ms) until count notices of that kind arrived.
  // The default is generous: on a loaded machine the callback thread was
  // seen to need more than 5 s for its first notice.
  bool WaitFor(const std::string& what, int count = 1, int timeout_ms = 30000);
  std::vector<Notice> Notices();
  // The kinds in order, consecutive "data" notices folded into one.
  std::string Sequence();
  std::vector<uint8_t> Data();
  int Count(const std::string& what);
  int32_t info_type = -2;
  std::string info_path;

 private:
  void Add(const char* what, const KwsKeywordInfo* info, int32_t bytes);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
  std::vector<uint8_t> data_;
};

}  // namespace testing
}  // namespace voredurera

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_KWS_SCRIPTED_RECOGNIZER_H
