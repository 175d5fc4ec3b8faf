#ifndef REDEZUR_ENGINE_AUDIO_AEC_CANCELLER_IMPL_H
#define REDEZUR_ENGINE_AUDIO_AEC_CANCELLER_IMPL_H

#include <cstdint>
#include <memory>
#include <string>

#include "aec/api/aec_aligner.h"
#include "engine/audio/aec_itf.h"
#include "runtime/util/file_utils.h"

namespace redezur {

// The front end's canceller behind the audio engine's interface: builds the
// front-end and aligner configurations, owns the aligner (with its dumps of
// the canceller's input and output) and forwards its three outputs.
class AecCancellerImpl : public AecCanceller {
 public:
  static constexpr const char* kModelFile = "mindaes.bin";
  static constexpr const char* kScene = "Ridera";
  static constexpr size_t kMaxIdsLength = 64;

  AecCancellerImpl() = default;
  ~AecCancellerImpl() override;

  // 0, or the aligner's error code.
  int Init(const AecSettings& settings, const AecCallbacks* callbacks) override;
  int UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                  int mic_length, int ref_length) override;
  void PlayerStart() override;
  void PlayerEnd() override;
  void Reset() override;
  void Pause() override;
  void Resume() override;
  int AlignApplyScale(int scale) override;
  void UpdateIds(const std::string& ids) override;

  static void VadFrameCallback(int index, void* user);
  static void AsrFrameCallback(int index, void* user);
  static void StereoFrameCallback(int index, void* user);

  // Identifiers as they may appear in a file name: [A-Za-z0-9_-], capped.
  static std::string SanitizeIds(const std::string& ids);
  // The two configuration records; the front end's keeps a pointer into
  // *model_path.
  static void BuildFeConfig(const AecSettings& settings, std::string* model_path, fe_config* fe);
  static void BuildAlConfig(const AecSettings& settings, bool enable_aec, al_config* al);

  AecAligner* aligner() { return aligner_.get(); }
  const std::string& ids() const { return ids_; }

 private:
  std::string DumpName(const char* prefix, const std::string& ids) const;
  void StopAligner();

  bool save_debug_ = false;
  std::string ids_;
  std::string save_path_;
  std::string aec_in_path_;
  std::string aec_out_path_;
  std::string model_path_;
  const AecCallbacks* callbacks_ = nullptr;
  std::unique_ptr<AecAligner> aligner_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AEC_CANCELLER_IMPL_H
