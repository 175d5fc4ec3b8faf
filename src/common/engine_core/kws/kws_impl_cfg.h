#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H

#include <cstdint>
#include <mutex>
#include <string>

namespace voredurera {

// The service's kws_param_* settings, in the order of their name table.
struct KwsParams {
  int32_t start = 0;
  bool is_input_debug_enable = false;
  bool is_output_debug_enable = false;
  std::string debug_path;
  bool is_process_parallel = false;
  bool is_dynamic_thresh = false;
  int32_t front_extend_frames = 10;
  int32_t tail_extend_frames = 5;
  int32_t max_cache_frames = 1000;
  bool is_callback_enable = true;
  int32_t audio_format = 4;
  int32_t audio_list_base_index = 0;
  std::string bp_info = "{}";
  bool is_cache_inside = false;
  std::string engine_version;
  std::string model_version;
  bool use_main_grammar = true;
  bool use_isolated_grammar = true;
  bool use_custom_main_grammar = true;
  bool use_custom_action_grammar = true;
  int32_t encoder_type = 0;
  std::string encoder_type_str = "opus";
  int32_t encoder_bitrate = 16000;
  int32_t encoder_complexity = 2;
  int32_t callback_period_ms = 100;
  int32_t callback_period_frames = 5;
  int32_t max_frames_per_callback = 25;
  int32_t max_bytes_per_callback = 16000;
  int32_t end = 1;
  int32_t count = 2;

  // 8000 for audio format 1, else 16000.
  int SampleRate() const { return audio_format == 1 ? 8000 : 16000; }
};

// Names of the settings, in table order.
constexpr int kKwsParamCount = 30;
extern const char kKwsParamNames[kKwsParamCount][64];
// Table index of a name, or -1.
int KwsParamIndex(const char* name);
constexpr int kKwsParamDynamicThresh = 5;
constexpr int kKwsParamEnd = 28;
constexpr int kKwsParamSettable = 28;  // entries 0 to 27 are set and read

// The settings and the run record. One lock guards both, since the caller
// sets them while the callback thread writes the record and reads them.
class KwsImplCfg {
 public:
  KwsImplCfg() = default;
  KwsImplCfg(const KwsImplCfg&) = delete;
  KwsImplCfg& operator=(const KwsImplCfg&) = delete;

  // The "kws" section of a JSON file; a missing file keeps the defaults.
  void Load(const char* path);
  // 0, or -1 for a null argument or a name that cannot be set.
  int Set(const char* name, const char* value, int max_length);
  // 0 (also when the buffer is too short: then it is left untouched), or
  // -1 for a null argument or a name that cannot be read.
  int Get(const char* name, char* out, int out_length) const;
  // 0, or 103 for a type name the encoders do not know.
  int SetEncoderTypeByName(const char* name);

  // A copy of every setting.
  KwsParams Snapshot() const;
  // Changes made by the service itself.
  template <class Change>
  void Update(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(&params_);
  }

  // Run-record members; a record that does not parse stays as it is.
  void ResetRunRecord();
  void PutRunRecord(const char* key, const std::string& value);
  void PutRunRecord(const char* key, double value);
  void PutRunRecord(const char* key, uint64_t value);
  std::string RunRecord() const;

 private:
  int SetLocked(int index, const char* value);
  std::string ValueText(int index) const;
  template <class V>
  void PutRunRecordValue(const char* key, const V& value);

  mutable std::mutex mutex_;
  KwsParams params_;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_IMPL_CFG_H
