#ifndef REDEZUR_ENGINE_AUDIO_AUDIO_PROCESS_HANDLER_H
#define REDEZUR_ENGINE_AUDIO_AUDIO_PROCESS_HANDLER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/buffer/block_ring_buffer.h"
#include "runtime/buffer/page_memory.h"
#include "runtime/buffer/ring_buffer.h"
#include "runtime/looper/answer_slots.h"
#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_looper.h"

namespace redezur {

class ConvEngine;
class ConvProcessPolicy;

// The audio pump of one conversation, on "audio_process_thread": moves the
// host's microphone and reference audio from the transfer rings into
// frames for the audio engine, and buffers, encodes, frames and sends the
// uplink audio. Messages carry no audio: it travels in the rings.
class AudioProcessHandler : public EasyHandler {
 public:
  enum Code {
    MSG_AUDIO_CMD_INIT = 0,
    MSG_AUDIO_CMD_RELEASE = 1,
    MSG_AUDIO_CMD_UPDATE_AUDIO = 2,
    MSG_AUDIO_CMD_UPDATE_REF = 3,
    // Rings sized again for the rates now configured.
    MSG_AUDIO_CMD_REBUILD_RINGS = 4,
    // The uplink opened (a voice start moved the pre-speech audio, the
    // service's SpeechStarted ended the wait): what it holds goes out now,
    // not only with the next frame (a host that pushed its whole utterance
    // at once has no next frame).
    MSG_AUDIO_CMD_SEND_HELD = 5,
    // A voice start while asleep kept the pre-speech audio in the "kws"
    // ring: it goes to the spotter now, not only ahead of the next frame.
    MSG_AUDIO_CMD_FEED_KWS_HELD = 6,
  };

  explicit AudioProcessHandler(ConvEngine* owner);
  ~AudioProcessHandler() override;

  void HandleMessage(EasyMessage& message) override;

  // Sizes all rings from the configuration, each for the same time at its
  // rate; 0 or the first failing ring's code (53 for sizes or rates the
  // rings or the uplink format cannot take, with a line naming the rate).
  int InitRingBuffers();
  // Bytes of the microphone-rate rings, as InitRingBuffers sized them.
  int mic_ring_bytes() const { return mic_ring_bytes_; }
  void ReleaseRingBuffers();
  int HandleAudioCmdUpdateAudio();
  int HandleAudioCmdUpdateRef();
  // One block of uplink PCM (obj, size) towards the service; always 0.
  int SendDataToServer(EasyMessage& message);
  // At the end of speech: sends what the uplink still holds (audio pushed
  // inside the SpeechStarted wait, with no frame after it to release it,
  // and the last partial block: encoded, padded, or as a short PCM frame),
  // under the same gates, before the service hears the end.
  void SendHeldAudio();
  // Posts MSG_AUDIO_CMD_SEND_HELD to the handler's looper.
  void PostSendHeld(const std::shared_ptr<EasyLooper>& looper);
  // Posts MSG_AUDIO_CMD_FEED_KWS_HELD to the handler's looper.
  void PostFeedKwsHeld(const std::shared_ptr<EasyLooper>& looper);
  // Reference audio without a microphone partner (obj2, size2, param5 time
  // stamp, param1 work type).
  int PushRefData(EasyMessage& message);

  // Posts code 2 or 3 and waits at most timeout_ms for its handling: the
  // handler's result, or 63. A message removed by ClearQueuedMessages
  // answers its poster at once with 0.
  int PostAndWait(const std::shared_ptr<EasyLooper>& looper, int32_t code,
                  const EasyMessage& source, int timeout_ms);
  // Rebuilds every ring for the rates now configured (a new outbound
  // format), on "audio_process_thread" so that no frame in progress loses
  // its buffers: InitRingBuffers' result, or 63 after timeout_ms.
  int RebuildRingBuffers(const std::shared_ptr<EasyLooper>& looper, int timeout_ms);
  // Removes every queued message of this handler (a sentence end).
  void ClearQueuedMessages(const std::shared_ptr<EasyLooper>& looper);

  // Teardown, after the caller removed the queue and posted RELEASE: true
  // when handled within timeout_ms.
  bool WaitReleased(int timeout_ms);

  std::atomic<int32_t> result{0};
  BlockRingBuffer mic_transfer;
  BlockRingBuffer ref_transfer;
  BlockRingBuffer mic;
  BlockRingBuffer ref;
  RingBuffer asr;
  RingBuffer orv;
  RingBuffer orv_encoded;
  RingBuffer kws;

 private:
  int PairingLoop(int work_type, bool from_ref);
  // Moves what the host put in "ref_transfer" into "ref"; false when
  // nothing was there. Caller holds ref_mutex_.
  bool MoveTransferRef();
  // The sending half of SendDataToServer: gates, the SpeechStarted wait and
  // the send loops over what "orv" or "orv_encoded" holds.
  // Caller holds send_mutex_.
  int SendBufferedLocked(ConvProcessPolicy* policy, bool encoded, bool trace,
                         bool end_of_speech = false);
  // Encodes the whole encoder blocks "orv" holds into "orv_encoded", each
  // package behind its header in one write; `tail`: the last partial block
  // too. Caller holds send_mutex_.
  void EncodeBlocksLocked(ConvProcessPolicy* policy, bool tail, bool trace);
  void SendPackage(const uint8_t* data, int length, bool encoded);
  void ReportProgress(bool encoded);
  // 0 when the configured rates can size the rings, else 53 (logged).
  int CheckRates(int* in_rate, int* out_rate);

  std::condition_variable init_release_cv_;
  std::mutex message_mutex_;
  std::mutex mic_mutex_;
  std::mutex ref_mutex_;
  std::mutex send_mutex_;
  // As large as the transfer rings (a burst may fill them), resident only
  // as far as reads reach.
  PageMemory mic_scratch_;
  PageMemory ref_scratch_;
  uint8_t* MicScratch() const { return reinterpret_cast<uint8_t*>(mic_scratch_.data()); }
  uint8_t* RefScratch() const { return reinterpret_cast<uint8_t*>(ref_scratch_.data()); }
  int64_t last_report_us_ = 0;
  std::vector<uint8_t> mic_frame_;
  std::vector<uint8_t> ref_frame_;
  int mic_frame_used_ = 0;  // leading bytes of the frame that may be non-zero
  int ref_frame_used_ = 0;
  std::vector<uint8_t> encoder_input_;
  std::vector<uint8_t> encoder_output_;
  std::vector<uint8_t> encoded_send_;
  std::vector<uint8_t> pcm_send_;
  ConvEngine* owner_;
  const void* handle_;
  // Post-and-wait answers, apart from message_mutex_: a poster whose wait
  // runs out returns at its bound even while the handler still holds it.
  // One slot per message code.
  static constexpr int kCodeSlots = 8;
  static_assert(MSG_AUDIO_CMD_FEED_KWS_HELD < kCodeSlots, "a slot for every code");
  AnswerSlots answers_{kCodeSlots};
  std::mutex release_mutex_;
  bool released_ = false;
  std::atomic<int> mic_ring_bytes_{0};
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_AUDIO_AUDIO_PROCESS_HANDLER_H
