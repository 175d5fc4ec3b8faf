#ifndef REDEZUR_ENGINE_AUDIO_AEC_ITF_H
#define REDEZUR_ENGINE_AUDIO_AEC_ITF_H

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/util/file_utils.h"

namespace redezur {

// The audio engine's three canceller output callbacks and their user
// pointer. Each gets (bytes, length in bytes, user); the frame belongs to
// the caller and is valid only during the call.
struct AecCallbacks {
  using Output = void (*)(const uint8_t* data, int length, void* user);
  Output asr = nullptr;     // recognition signal
  Output vad = nullptr;     // detector signal
  Output stereo = nullptr;  // both, interleaved
  void* user = nullptr;
};

// Settings the canceller starts with.
struct AecSettings {
  std::string resource_dir;
  int mic_sample_rate = 16000;
  int ref_sample_rate = 48000;
  int callback_frame_ms = 10;
  int tolerate_delay_ms = 200;
  std::string scene;
  bool save_debug = false;  // raw and canceller dumps in save_path
  std::string save_path;
  std::string ids;  // the identifier the dump names carry
};

// A running echo canceller (the aligner and front end): aligns microphone
// and reference by time stamp and delivers its outputs to the callbacks on
// its own thread. The canceller registers its maker with SetFactory.
class AecCanceller {
 public:
  using Factory = std::unique_ptr<AecCanceller> (*)();
  static void SetFactory(Factory factory);
  static std::unique_ptr<AecCanceller> Create();

  virtual ~AecCanceller() = default;
  virtual int Init(const AecSettings& settings, const AecCallbacks* callbacks) = 0;
  virtual int UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                          int mic_length, int ref_length) = 0;
  virtual void PlayerStart() = 0;
  virtual void PlayerEnd() = 0;
  virtual void Reset() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual int AlignApplyScale(int scale) = 0;
  virtual void UpdateIds(const std::string& ids) = 0;
};

// The audio engine's one handle on the local echo canceller. With
// cancellation off it hands the raw microphone audio to the three callbacks
// itself, synchronously. Not locked: the audio engine calls it under its
// canceller mutex.
class AecItf {
 public:
  AecItf() = default;
  // The canceller goes first (its thread calls back), then the dumps.
  ~AecItf();
  AecItf(const AecItf&) = delete;
  AecItf& operator=(const AecItf&) = delete;

  // 0, or the canceller's code (142 when cancellation is on and no
  // canceller is available).
  int Init(const AecSettings& settings, bool enable_aec, const AecCallbacks* callbacks,
           const std::string& ids);
  int UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                  int mic_length, int ref_length);
  // UpdateAudio's part before the routing: its trace line and the raw
  // microphone and reference dumps. For a caller that hands the audio
  // passing through to the callbacks itself.
  void RecordInput(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                   int mic_length, int ref_length);
  // True when UpdateAudio would hand this microphone audio to the
  // callbacks itself (cancellation off).
  bool PassesThrough(int mic_length) const { return mic_length > 0 && !into_aec_; }
  // The raw microphone audio to the three callbacks, in their order.
  static void DeliverRaw(const AecCallbacks& callbacks, const uint8_t* mic, int mic_length);
  void PlayerStarting();
  void PlayerEnding();
  void Reset(bool flag);
  void Pause();
  void Resume();
  int AlignApplyScale(int scale);
  // The first non-empty identifier renames the dumps opened without one.
  void UpdateIds(const std::string& ids);
  const std::string& ids() const { return ids_; }

 private:
  std::string DumpName(const char* prefix, const std::string& ids) const;
  void CloseRawDumps();

  bool enable_aec_ = true;
  bool into_aec_ = true;
  bool save_debug_ = false;
  std::string ids_;
  std::string save_path_;
  // The raw microphone and reference input, also with cancellation off.
  FileUtils ref_dump_;
  FileUtils mic_dump_;
  const AecCallbacks* callbacks_ = nullptr;
  std::unique_ptr<AecCanceller> canceller_;
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AEC_ITF_H
