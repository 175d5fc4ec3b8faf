#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/data_encoder.h"
#include "common/engine_core/kws/audio_list.h"
#include "common/engine_core/kws/data_base.h"
#include "common/engine_core/kws/keyword_status_machine.h"
#include "common/engine_core/kws/kws.h"
#include "common/engine_core/kws/kws_callback_buffers.h"
#include "common/engine_core/kws/kws_codes.h"
#include "common/engine_core/kws/kws_grammar_manager.h"
#include "common/engine_core/kws/kws_impl_cfg.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"
#include "runtime/debug/data_debug.h"
#include "runtime/debug/rtf_timer.h"
#include "runtime/debug/wave_debug.h"

namespace voredurera {

// The keyword-spotting service: one multi-keyword recognizer with four
// grammar slots, fed 16-bit PCM by UpdateData, recognising on the caller's
// thread or on "kws_process", and reporting each detection to the listener
// from "kws_callback" (keyword audio encoded on "kws_encode" for the Opus
// delivery types).
class KwsImpl : public Kws {
 public:
  // Null when Init fails. The cache, when given, stays the caller's.
  static KwsImpl* Create(const char* config_path, const char* resource_dir, const char* packed_file,
                         const char* name, AudioList* audio_cache);

  KwsImpl(const char* config_path, const char* name, AudioList* audio_cache);
  // Stops, joins and releases whatever is left.
  ~KwsImpl() override;
  KwsImpl(const KwsImpl&) = delete;
  KwsImpl& operator=(const KwsImpl&) = delete;

  int Init(const char* resource_dir, const char* packed_file);
  int Release() override;
  void SetListener(KwsListener* listener) override { listener_ = listener; }
  int Start(const char* name) override;
  int Stop() override;
  bool NeedRestart() override;
  int UpdateData(const uint8_t* pcm, int32_t bytes) override;
  int FinishDetection() override;
  int SetParam(const char* name, const char* value, int max_length) override;
  int GetParam(const char* name, char* out, int length);
  int SetKeywords(const char* json) override;
  const char* GetKeywords() override;
  int LoadGrammar(const char* content, int grammar_index) override;
  int LoadGrammarWithType(int grammar_index, const char* content, int type);
  int UnloadGrammar(int grammar_index) override;
  int CheckEngine(const char* path);
  int GetState() const override { return state_; }
  bool KeywordHeardOut() const override { return status_.status() == kKeywordActiveStop; }

  int32_t GetStartFrame() const { return status_.frames().start_frame; }
  int32_t GetSpotFrame() const { return status_.frames().spot_frame; }
  int32_t GetEndFrame() const { return status_.frames().end_frame; }
  int32_t GetMaxConfidenceFrame() const { return status_.frames().max_confidence_frame; }
  float GetMaxConfidence() const { return status_.frames().max_confidence; }
  float GetAudioAmplitudeSum() const { return amplitude_sum_; }
  int32_t GetCallbackStatus() const { return callback_status_; }

 protected:
  // Init's resource search: the recognizer from the packed file, the
  // default pack or the default configuration. 0, 101 or 501.
  virtual int CreateRecognizer(const std::string& resource_dir, const char* packed_file,
                               deradudo::PimKwsRecognizer** recognizer);
  // Init's default grammars; 0 or 501.
  virtual int LoadDefaultGrammars(deradudo::PimKwsRecognizer* recognizer,
                                  const std::string& resource_dir);
  // Runs on "kws_callback" while it streams a keyword, after it looked at
  // the detection and before it acts on what it saw: a test holds the
  // thread there while the recognizer runs ahead. Set before Start.
  void SetStreamingLookHook(std::function<void()> hook) { streaming_look_hook_ = std::move(hook); }

 private:
  bool Recognizing() const { return state_ == kKwsRecognizing && recognizer_ != nullptr; }
  int StopLocked();
  int ReleaseLocked();
  int LoadGrammarLocked(int grammar_index, const char* content, int type);
  int SetDynamicThresh(const char* value);
  void JoinProcessThread();

  // Recognition (kws_impl_recognition.cc), on the recognising thread.
  int RecognizeStep(const uint8_t* data, int32_t length);
  void HandleResults(deradudo::KwsResult* results, int32_t count);
  void PushBackAudioFrames();
  void CollectFeatures();
  void ProcessThreadMain();

  // Listener side (kws_impl_callback.cc).
  void StartCallbackThreads();
  void JoinCallbackThreads();
  void CallbackThreadMain();
  void EncodeThreadMain();
  // Sleeps up to us, waking early when stop is raised (true then) or, with
  // seen_pokes, when a poke came after the count it holds.
  bool SleepUnless(const std::atomic<bool>& stop, int us, const uint64_t* seen_pokes = nullptr,
                   std::condition_variable* cv = nullptr, const uint64_t* pokes = nullptr);
  // Wakes the idle callback thread: a detection is ready for the listener.
  void Poke();
  void DeliverKeywordData(bool final);
  void WaitEncoderDrained();
  void FlushCallback();
  void WriteKeywordRecord(const KwsRecord& spotted);
  static int EncodedSink(const unsigned char* data, int bytes, void* user);

  // API mutex: every slot that changes the state or uses the recognizer.
  mutable std::mutex mutex_;
  std::string name_;
  std::string config_path_;
  std::string resource_dir_;
  std::string run_name_;
  std::atomic<int> state_{kKwsIdle};
  deradudo::PimKwsRecognizer* recognizer_ = nullptr;
  std::atomic<KwsListener*> listener_{nullptr};
  KwsGrammarManager grammars_;
  KwsImplCfg cfg_;
  // The settings of the current run, fixed at Start.
  KwsParams run_;

  AudioList* cache_ = nullptr;
  bool owns_cache_ = false;
  deradudo::DataBase<char> queue_;
  std::vector<uint8_t> process_buffer_;
  std::vector<uint8_t> encode_buffer_;
  std::vector<KwsRecord> records_;

  redezur::RtfTimer timer_;
  redezur::WaveDebug input_wav_;
  redezur::WaveDebug output_wav_;
  redezur::DataDebug feature_dump_;
  redezur::DataDebug callback_dump_;

  KeywordStatusMachine status_;
  KwsCallbackBuffers buffers_;
  int32_t last_packed_end_frame_ = 0;
  std::atomic<float> amplitude_sum_{0.0f};
  std::atomic<int32_t> callback_status_{kCallbackIdle};
  std::atomic<bool> flush_{false};

  std::thread process_thread_;
  std::thread callback_thread_;
  std::thread encode_thread_;
  std::atomic<bool> process_stop_{false};
  std::atomic<bool> callback_stop_{false};
  std::atomic<bool> encode_stop_{false};
  std::atomic<bool> callback_running_{false};
  std::atomic<uint64_t> process_tid_{0};
  std::atomic<uint64_t> callback_tid_{0};
  std::atomic<uint64_t> encode_tid_{0};
  // Wakes the polling threads early when a stop flag goes up.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  uint64_t pokes_ = 0;  // guarded by wake_mutex_
  // Wakes "kws_process" when audio is queued.
  std::condition_variable queue_wake_;
  uint64_t queue_pokes_ = 0;  // guarded by wake_mutex_
  DataEncoder* encoder_ = nullptr;
  std::function<void()> streaming_look_hook_;

  uint64_t inline_calls_ = 0;
  uint64_t inline_bytes_ = 0;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_H
