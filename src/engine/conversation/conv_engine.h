#ifndef REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_H
#define REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/codec/audio_decoder.h"
#include "audio/codec/audio_encoder.h"
#include "conversation/model/conv_config.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/conversation/interaction_protocol.h"
#include "redezur/conv_types.h"
#include "redezur/conversation_callbacks.h"
#include "runtime/looper/answer_slots.h"
#include "runtime/looper/easy_looper.h"
#include "runtime/looper/easy_message.h"
#include "runtime/looper/handler_thread.h"

namespace redezur {

class AudioEngine;
class AudioProcessHandler;
class BlockRingBuffer;
class ConvEngineHandler;
class ConvProcessPolicy;
class ConvEvent;

// The engine of one connected conversation: three message-loop threads
// ("conv_engine_thread", "audio_process_thread", "conv_policy_thread"), the
// policy chosen by mode and chain, and public calls turned into numbered
// messages whose results the caller waits for.
//
// Its members are read directly by the policy, the audio engine, the audio
// handler, the callback layer and the protocols. Lock order: the API mutex,
// then the wait mutex.
class ConvEngine {
 public:
  ConvEngine(ConvEventCallback event_callback, ConvLogCallback log_callback, void* user_data,
             const void* handle);
  ~ConvEngine();
  ConvEngine(const ConvEngine&) = delete;
  ConvEngine& operator=(const ConvEngine&) = delete;

  int Initialize(ConvConfig& config);
  int Connect(ConvConfig& config);
  int Disconnect();
  int Uninitialize();

  int Interrupt(const std::string& action);
  int UpdateAudioData(const unsigned char* data, unsigned long length, unsigned long timestamp_ms);
  int UpdateRefData(const unsigned char* data, unsigned long length, unsigned long timestamp_ms);
  int UpdateResponseData(const char* text);
  int GetResponse(const char* text);
  int SetAction(ConvAction action, const unsigned char* data, unsigned long length);
  int GetState(int type);
  int UpdateMessage(const char* text);
  // Valid until this thread's next GetParameter.
  const char* GetParameter(const char* name);

  // Posts a message to the engine handler and waits for its answer: the
  // answer, or 63 when none came within timeout_ms (below 1: no wait at
  // all). The answer read is always this message's own.
  int PostAndWait(EasyMessage& message, int timeout_ms);
  // Posts without waiting; false when there is no engine looper.
  bool Post(const EasyMessage& message);

  // Called by the engine handler when a message is done: records the
  // answer and wakes its caller.
  void Answer(const EasyMessage& message, int result);

  ConvEventCallback event_callback;
  void* user_data;
  // Set once the host has deleted its Conversation: no event reaches it
  // after that, whatever is still queued.
  std::shared_ptr<const std::atomic<bool>> host_gone = std::make_shared<std::atomic<bool>>(false);
  ConvLogCallback log_callback;
  // Orders the posts of waited messages against the teardown's queue
  // clear and DESTROY; guards result and action_result.
  std::mutex wait_mutex;
  const void* handle;
  ConvConfig config;
  // After Connect the protocol's thread updates the orv configuration (the
  // service's answer format and rate, the task id, dialog attributes) while
  // the engine thread copies it for the protocol's Connect and Start: both
  // under this mutex.
  std::mutex orv_config_mutex;
  OrvConfig CopyOrvConfig() {
    std::lock_guard<std::mutex> lock(orv_config_mutex);
    return config.orv_config;
  }
  InteractionProtocol protocol;
  AudioDecoder decoder;
  AudioEncoder encoder;
  std::mutex api_mutex;
  std::shared_ptr<AudioEngine> audio_engine;
  std::shared_ptr<ConvEngineHandler> engine_handler;
  std::shared_ptr<EasyLooper> engine_looper;
  std::shared_ptr<HandlerThread> engine_thread;
  std::shared_ptr<AudioProcessHandler> audio_handler;
  std::shared_ptr<HandlerThread> audio_thread;
  std::shared_ptr<EasyLooper> audio_looper;
  std::shared_ptr<ConvProcessPolicy> policy;
  std::shared_ptr<HandlerThread> policy_thread;
  std::shared_ptr<EasyLooper> policy_looper;
  int32_t result = 0;         // under wait_mutex
  int32_t action_result = 0;  // under wait_mutex
  // Audio messages queued for the engine handler and not yet started; the
  // handler lowers them as it takes each one.
  std::atomic<int> pending_audio_posts{0};
  std::atomic<int> pending_ref_posts{0};
  static constexpr int kMaxPendingAudioPosts = 4;

 private:
  void TriggerFailure(const char* error_text, int status_code, const char* caller, int line);
  void TriggerEvent(const ConvEvent& event, const char* caller, int line);
  int WaitedAction(EasyMessage& message, const char* name);
  // The gate's answer to an interruption, and the session state it replaced
  // when the answer let it run.
  struct InterruptDecision {
    int gate = 0;
    int32_t state_before = 0;
  };
  // Asks the gate and, when it lets the interruption run, marks the session
  // interrupting; the caller holds the policy's event_mutex, so a dialog
  // change handled on the protocol's thread comes wholly before or after.
  InterruptDecision DecideInterruptLocked(ConvProcessPolicy* current);
  // The rest of an interruption once decided; the caller holds api_mutex.
  int CarryOutInterrupt(const std::string& action, const InterruptDecision& decision);
  // An interruption decided together with the dialog state it answers.
  int InterruptDecided(const std::string& action, const InterruptDecision& decision);
  // Takes all of the host's audio into its transfer ring, or none: 0, 53
  // (more than the ring holds) or 69 (no room now); then posts `code`
  // unless enough such messages are queued already.
  int QueueHostAudio(BlockRingBuffer& ring, const unsigned char* data, unsigned long length,
                     uint64_t ts, int32_t code, std::atomic<int>* pending);
  // 53 with a warning when length is more than the ring can ever hold.
  int RefuseOversizedAudio(BlockRingBuffer& ring, unsigned long length);
  std::atomic<bool> audio_queue_full_logged{false};
  // True, with a warning, once the host was told that the connection ended:
  // the calls that act on it answer 57 from then on. The audio calls, made
  // per frame, warn once.
  bool RefuseEnded(const ConvProcessPolicy& current, const char* call, bool per_frame = false);
  std::atomic<bool> ended_audio_logged{false};
  void StopThread(const std::shared_ptr<HandlerThread>& thread,
                  const std::shared_ptr<EasyLooper>& looper);

  // Answers of waited messages: a message carries its ticket in param5,
  // the handler answers its code's slot with it, the caller waits there.
  AnswerSlots answers_{kAnswerSlotCount};
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_CONV_ENGINE_H
