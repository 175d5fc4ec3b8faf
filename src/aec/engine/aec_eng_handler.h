#ifndef REDEZUR_AEC_ENGINE_AEC_ENG_HANDLER_H
#define REDEZUR_AEC_ENGINE_AEC_ENG_HANDLER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aec/api/fe_api.h"
#include "aec/engine/aec_frame_queue.h"
#include "runtime/util/file_utils.h"

namespace redezur {

// Called on the worker thread with the ring slot of a new frame.
using AecFrameReady = void (*)(int index, void* user);

enum AECEngineState : int32_t {
  kAecRunning = 0,
  kAecStopRequested = 1,
  kAecStopped = 2,
  kAecPaused = 3,
};

// A frame copied out of an output ring; the caller owns it.
struct AecFrame {
  std::unique_ptr<uint8_t[]> data;
  uint32_t length = 0;
};

// The canceller's worker: takes queued microphone/reference pairs, runs the
// front end on them on "AECEngineEventHandler", puts the outputs into fixed
// rings and tells the owner which slots hold them.
class AecEngHandler {
 public:
  static constexpr int kOutBytes = 10000;
  // The most pairs that wait: 16 s of 10-ms frames, what the host's
  // microphone ring holds at 16 kHz. A full queue makes the pusher wait for
  // the worker while it runs; only a paused or stalled worker pushes the
  // oldest out, with a warning.
  static constexpr size_t kMaxQueuedPairs = 1600;
  // How long a pusher waits for room before the oldest pair goes.
  static constexpr int kRoomWaitMs = 2000;

  AecEngHandler() = default;
  ~AecEngHandler();
  AecEngHandler(const AecEngHandler&) = delete;
  AecEngHandler& operator=(const AecEngHandler&) = delete;

  // 0; kAecFeInitFailed (no worker is started); kAecBadConfig for a frame
  // the front end cannot return whole or that does not fit its outputs.
  int Init(const fe_config& config, int frame_bytes, int queue_len, AecFrameReady vad_ready,
           AecFrameReady asr_ready, AecFrameReady stereo_ready, const std::string& aec_in_path,
           const std::string& aec_out_path, void* user);
  // 0; kAecWrongFrameSize; kAecNotInitialized; kAecEngineStopped once the
  // worker has ended.
  int PushFrame(const uint8_t* mic, const uint8_t* ref, int bytes);
  void Pause();
  void Resume();
  AecFrame GetAecVadFrame(int index) { return Get(&vad_queue_, index); }
  AecFrame GetAecAsrFrame(int index) { return Get(&asr_queue_, index); }
  AecFrame GetAecStereoFrame(int index) { return Get(&stereo_queue_, index); }
  void ReopenDumpFiles(const std::string& old_in, const std::string& old_out,
                       const std::string& new_in, const std::string& new_out);
  // Stops and joins the worker, frees the front end and the queued pairs,
  // closes the dumps. Safe without Init and more than once.
  int Release();
  int InputQueueSize();
  int32_t State();
  // The front end's output ramp; kAecNoEngine without a front end.
  int SetParam(int value);
  // Pairs pushed out of a full input queue.
  uint64_t DroppedPairs() const { return dropped_.load(); }

 private:
  struct Pair {
    std::unique_ptr<uint8_t[]> mic;
    std::unique_ptr<uint8_t[]> ref;
  };

  AecFrame Get(AecFrameQueue* queue, int index);
  void Run();
  // False when the front end's output breaks the frame size: the worker ends.
  bool ProcessPair(Pair* pair, int* processed, int64_t* fe_us, int64_t* in_us, int64_t* out_us);

  fe_handle* fe_ = nullptr;
  AecFrameReady vad_ready_ = nullptr;
  AecFrameReady asr_ready_ = nullptr;
  AecFrameReady stereo_ready_ = nullptr;
  std::vector<uint8_t> out1_;
  std::vector<uint8_t> out2_;
  AecFrameQueue asr_queue_;
  AecFrameQueue vad_queue_;
  AecFrameQueue stereo_queue_;
  int frame_bytes_ = 0;
  std::deque<Pair> input_queue_;
  std::mutex input_mutex_;
  std::condition_variable room_cv_;  // the worker took a pair
  int32_t state_ = kAecStopRequested;
  std::mutex state_mutex_;
  std::thread worker_;
  void* user_ = nullptr;
  FileUtils aec_in_dump_;
  FileUtils aec_out_dump_;
  std::vector<uint8_t> in_interleave_;
  std::vector<uint8_t> stereo_interleave_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_reported_{false};
  bool started_ = false;  // a worker was started by Init
};

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_AEC_ENG_HANDLER_H
