#ifndef REDEZUR_AEC_API_AEC_ITF_H
#define REDEZUR_AEC_API_AEC_ITF_H

#include <cstdint>
#include <memory>
#include <string>

#include "aec/api/aec_aligner.h"
#include "aec/api/fe_api.h"
#include "runtime/util/file_utils.h"

namespace redezur {

// Receives one output frame (bytes, length in bytes, the record's user).
using AecAudioCallback = void (*)(const uint8_t* data, uint32_t length, void* user);

// The audio engine's output callbacks; it keeps the record alive as long as
// the interface. The first two may be null.
struct AecCallbacks {
  AecAudioCallback asr;
  AecAudioCallback vad;
  AecAudioCallback stereo;
  void* user;
};

// The audio engine's handle on the echo canceller: builds both
// configurations, owns the aligner while cancellation is on, feeds it,
// forwards its three outputs, and keeps raw dumps of what it was given.
// Without cancellation the microphone goes straight to the callbacks.
class AecItf {
 public:
  static constexpr const char* kModelFile = "mindaes.bin";
  static constexpr const char* kScene = "Ridera";
  static constexpr size_t kMaxIdsLength = 64;

  AecItf() = default;
  ~AecItf();
  AecItf(const AecItf&) = delete;
  AecItf& operator=(const AecItf&) = delete;

  // 0, or the aligner's error code.
  int Init(const std::string& resource_dir, bool enable_aec, int mic_rate, int ref_rate,
           int callback_frame_ms, int tolerate_delay_ms, const AecCallbacks* callbacks,
           bool save_debug, const std::string& ids, const std::string& save_path,
           const std::string& scene);
  int UpdateAudio(const int16_t* mic, const int16_t* ref, int64_t mic_ts, int64_t ref_ts,
                  int mic_bytes, int ref_bytes);
  void PlayerStarting();
  void PlayerEnding();
  void Reset(bool flag);
  void Pause();
  void Resume();
  int AlignApplyScale(int scale);
  void UpdateIds(const std::string& ids);

  static void VadFrameCallback(int index, void* user);
  static void AsrFrameCallback(int index, void* user);
  static void StereoFrameCallback(int index, void* user);

  // Identifiers as they may appear in a file name: [A-Za-z0-9_-], capped.
  static std::string SanitizeIds(const std::string& ids);

  bool into_aec() const { return into_aec_; }
  bool enable_aec() const { return enable_aec_; }
  AecAligner* aligner() { return aligner_.get(); }
  const std::string& aec_in_path() const { return aec_in_path_; }
  const std::string& ids() const { return ids_; }

 private:
  std::string DumpName(const char* prefix, const std::string& ids) const;
  void OpenRawDumps();
  void CloseRawDumps();

  bool enable_aec_ = true;
  bool into_aec_ = true;
  bool save_debug_ = false;
  std::string ids_;
  std::string save_path_;
  FileUtils ref_dump_;
  FileUtils mic_dump_;
  std::string aec_in_path_;
  std::string aec_out_path_;
  std::string model_path_;
  const AecCallbacks* callbacks_ = nullptr;
  std::unique_ptr<AecAligner> aligner_;
};

}  // namespace redezur

#endif  // REDEZUR_AEC_API_AEC_ITF_H
