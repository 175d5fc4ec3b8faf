/*
 * Moves microphone and reference audio through ring buffers to the echo canceller, and carries
 * outgoing speech to the service as PCM or Opus. Messages handled under one mutex build, release
 * and drain the rings: the transfer rings empty into mic and ref, and a pairing loop hands frames
 * of both to AudioEngine. Outgoing audio is written to orv, encoded into orv_encoded when the
 * format asks for it, and sent under send_mutex_ once the session state allows. The init message
 * has to build the rings before audio can flow; callers that need a result wait on a ticket.
 */
#include "engine/audio/audio_process_handler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string_view>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/audio/audio_work_type.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/policy_operations.h"
#include "redezur/conv_event.h"
#include "redezur/log.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/data_utils.h"
#include "runtime/util/time_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "AudioProc";
// Blocks per time-stamped ring. Ring sizes are rounded up to a multiple of this so that the block
// size comes out whole.
constexpr int kRingBlocks = 32;
// The most bytes of one encoded package that a single send takes.
constexpr int kSendBufferBytes = 12800;
// Length of the header written before each package in orv_encoded. The encoding and sending sides
// must agree on it, because the reader finds package borders from it alone.
constexpr int kHeaderBytes = 9;
// Longest time, 200 ms, that outgoing audio is kept back for the service's SpeechStarted.
constexpr int64_t kSpeechStartedWaitUs = 200000;
constexpr int64_t kReportIntervalUs = 2000000;
// A send or an encoding that takes longer than 100 ms is logged as a warning.
constexpr int64_t kSlowCallUs = 100000;
// Rates the rings and codecs are built for.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 192000;
// The rate the configured ring size is given for: the rings hold as long
// at any rate, never less than that size.
constexpr int64_t kRingBaseRate = 16000;
// The rates an Opus encoder takes, as the refusal names them.
constexpr int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
// Printed when a rate is refused; keep it in step with kOpusRates.
constexpr const char* kOpusRatesText = "8000, 12000, 16000, 24000 or 48000";

bool Verbose() { return logsdk::Log::IsLoggable(logsdk::Log::kVerbose); }

// After a read of `read` bytes into the frame: zeros where an earlier read
// put bytes beyond it (*used counts the bytes that may be non-zero).
void ClearTail(std::vector<uint8_t>* frame, int read, int* used) {
  // If an earlier read filled 1280 bytes and this one 640, bytes 640 to 1279 are zeroed and *used
  // becomes 640. A read at least as long as the last one clears nothing.
  if (*used > read) std::fill(frame->begin() + read, frame->begin() + *used, 0);
  *used = read;
}

// Asked per frame: compared by length first.
bool IsEncodedFormat(std::string_view format) {
  // Exact, case-sensitive names. Any other format is treated as PCM and goes out from orv without
  // encoding.
  return format == "opus" || format == "opu" || format == "raw-opus";
}

bool IsOpusRate(int rate) {
  return std::find(std::begin(kOpusRates), std::end(kOpusRates), rate) != std::end(kOpusRates);
}

// The least size of whole blocks that holds `bytes`.
int64_t WholeBlocks(int64_t bytes) { return (bytes + kRingBlocks - 1) / kRingBlocks * kRingBlocks; }

}  // namespace

AudioProcessHandler::AudioProcessHandler(ConvEngine* owner)
    : owner_(owner), handle_(owner != nullptr ? owner->handle : nullptr) {}

AudioProcessHandler::~AudioProcessHandler() {
  RZ_LOGD(kTag, "[%p] AudioProcessHandler destructor", handle_);
  RZ_LOGD(kTag, "[%p] AudioProcessHandler destructor done", handle_);
}

// message_mutex_ is held for the whole of each message, so ring rebuilds cannot overlap the
// draining messages. The messages posted through PostAndWait carry their ticket in param5, and
// Answer with that ticket wakes the poster.
void AudioProcessHandler::HandleMessage(EasyMessage& message) {
  std::lock_guard<std::mutex> lock(message_mutex_);
  switch (message.what) {
    case MSG_AUDIO_CMD_INIT:
      result = InitRingBuffers();
      init_release_cv_.notify_all();
      break;
    case MSG_AUDIO_CMD_RELEASE:
      RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO RELEASE]", handle_);
      ReleaseRingBuffers();
      if (owner_ != nullptr && owner_->audio_thread != nullptr) owner_->audio_thread->RequestExit();
      {
        std::lock_guard<std::mutex> release_lock(release_mutex_);
        // Set under release_mutex_, the one WaitReleased holds while it tests the flag, so a
        // waiter cannot miss the change between its test and its sleep.
        released_ = true;
      }
      init_release_cv_.notify_all();
      RZ_LOGI(kTag, "[%p] HandleMessage[AUDIO RELEASE] done", handle_);
      break;
    case MSG_AUDIO_CMD_UPDATE_AUDIO:
      if (Verbose()) RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO PUSH DATA]", handle_);
      result = HandleAudioCmdUpdateAudio();
      // The answer follows the work, so a poster that gets it knows this message's draining is
      // over.
      answers_.Answer(message.what, message.param5, result);
      if (Verbose()) RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO PUSH DATA] done", handle_);
      break;
    case MSG_AUDIO_CMD_UPDATE_REF:
      if (Verbose()) RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO SEND REF]", handle_);
      result = HandleAudioCmdUpdateRef();
      answers_.Answer(message.what, message.param5, result);
      if (Verbose()) RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO SEND REF] done", handle_);
      break;
    case MSG_AUDIO_CMD_REBUILD_RINGS:
      // Rates the rings cannot take leave the current rings in place.
      result = CheckRates(nullptr, nullptr);
      if (result == 0) {
        // The old rings go only after the new rates have passed the check. Audio still in them is
        // lost with the rebuild.
        ReleaseRingBuffers();
        result = InitRingBuffers();
      }
      RZ_LOGI(kTag, "[%p] ring buffers rebuilt with ret:%d", handle_, result.load());
      answers_.Answer(message.what, message.param5, result);
      break;
    case MSG_AUDIO_CMD_SEND_HELD: {
      ConvProcessPolicy* policy = owner_ != nullptr ? owner_->policy.get() : nullptr;
      // Without an open uplink the held audio stays in its ring.
      if (policy == nullptr || !policy->orv_sending) break;
      const bool encoded = IsEncodedFormat(owner_->config.orv_config.GetFormat());
      const int held = (encoded ? orv_encoded : orv).GetFilledSize();
      if (held == 0) break;
      RZ_LOGI(kTag, "[%p] uplink open, sending the %dbytes held for the service.", handle_, held);
      std::lock_guard<std::mutex> lock(send_mutex_);
      // Sends whole frames or finished packages only. The short tail of the speech is left for
      // SendHeldAudio, which knows that the speech has ended.
      SendBufferedLocked(policy, encoded, TraceOn(policy->trace_frame));
      break;
    }
    case MSG_AUDIO_CMD_FEED_KWS_HELD:
      if (owner_ != nullptr && owner_->audio_engine != nullptr) {
        // Runs the spotter within message handling, under the same message_mutex_ as the audio
        // messages.
        owner_->audio_engine->FeedKwsHeld();
      }
      break;
    default: RZ_LOGW(kTag, "[%p] occur unknown msg[%d]", handle_, message.what); break;
  }
}

// Posts without a ticket, so nobody waits for the outcome. The looper needs a shared pointer to
// this handler, and if the owner has none or holds another handler, nothing is posted.
void AudioProcessHandler::PostSendHeld(const std::shared_ptr<EasyLooper>& looper) {
  std::shared_ptr<EasyHandler> self = owner_ != nullptr ? owner_->audio_handler : nullptr;
  if (looper == nullptr || self.get() != this) return;
  looper->SendMessage(self, EasyMessage(MSG_AUDIO_CMD_SEND_HELD));
}

// Posted under the same conditions as PostSendHeld, also without waiting.
void AudioProcessHandler::PostFeedKwsHeld(const std::shared_ptr<EasyLooper>& looper) {
  std::shared_ptr<EasyHandler> self = owner_ != nullptr ? owner_->audio_handler : nullptr;
  if (looper == nullptr || self.get() != this) return;
  looper->SendMessage(self, EasyMessage(MSG_AUDIO_CMD_FEED_KWS_HELD));
}

// The rebuild goes through the message queue rather than running on the calling thread. The result
// is that of the rate check or of InitRingBuffers, or kAudioWaitTimeout.
int AudioProcessHandler::RebuildRingBuffers(const std::shared_ptr<EasyLooper>& looper,
                                            int timeout_ms) {
  return PostAndWait(looper, MSG_AUDIO_CMD_REBUILD_RINGS, EasyMessage(), timeout_ms);
}

// Posts a message and blocks until it is answered, dropped or timed out. A missing looper, or a
// handler that is no longer the owner's, returns 0 without posting.
int AudioProcessHandler::PostAndWait(const std::shared_ptr<EasyLooper>& looper, int32_t code,
                                     const EasyMessage& source, int timeout_ms) {
  std::shared_ptr<EasyHandler> self = owner_ != nullptr ? owner_->audio_handler : nullptr;
  if (looper == nullptr || self.get() != this) return 0;
  const int64_t ticket = answers_.TakeTicket();
  EasyMessage message(code);
  message.param4 = source.param4;
  message.obj = source.obj;  // not read: the audio is in the rings
  message.size = source.size;
  // The ticket must be in the message before it is sent: the looper may handle it before Wait is
  // reached, and the answer is matched by code and ticket.
  message.param5 = ticket;
  looper->SendMessage(self, message);
  int answer = 0;
  switch (answers_.Wait(code, ticket, timeout_ms, &answer)) {
    case AnswerSlots::kAnswered: return answer;
    // Removed from the queue by ClearQueuedMessages; the caller sees 0, the same as for work done.
    case AnswerSlots::kDropped: return 0;
    case AnswerSlots::kTimedOut: break;
  }
  // A time-out does not take the message back; it may still be handled later under its old ticket.
  result = kAudioWaitTimeout;
  return kAudioWaitTimeout;
}

// Removes this handler's queued messages and releases the threads waiting for audio or reference
// messages among them.
void AudioProcessHandler::ClearQueuedMessages(const std::shared_ptr<EasyLooper>& looper) {
  std::shared_ptr<EasyHandler> self = owner_ != nullptr ? owner_->audio_handler : nullptr;
  if (looper == nullptr || self.get() != this) return;
  std::vector<std::pair<int32_t, int64_t>> dropped;
  // The callback just collects code and ticket of each removed message; the answers are given
  // after RemoveMessages has returned, outside its callback.
  looper->RemoveMessages(self, -1, [&dropped](EasyMessage& message) {
    if (message.what == MSG_AUDIO_CMD_UPDATE_AUDIO || message.what == MSG_AUDIO_CMD_UPDATE_REF) {
      dropped.emplace_back(message.what, message.param5);
    }
  });
  // Posters of the removed messages are answered now instead of waiting out
  // their time-out; a message being handled keeps its own answer.
  for (const auto& entry : dropped) answers_.Drop(entry.first, entry.second);
}

// Returns true once the release message has been handled, at once if that was earlier, and false
// on time-out. The predicate is needed because the init message signals the same condition
// variable without releasing anything.
bool AudioProcessHandler::WaitReleased(int timeout_ms) {
  std::unique_lock<std::mutex> lock(release_mutex_);
  return init_release_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [this] { return released_; });
}

// Either pointer may be null when just the verdict is wanted. The rates are written before they
// are checked, so a refused rate is still reported to the caller.
int AudioProcessHandler::CheckRates(int* in_rate, int* out_rate) {
  const ConvConfig& config = owner_->config;
  int in = config.orv_config.GetSampleRate();
  int out = config.orv_config.GetOutboundSampleRate();
  // A rate that is not set (below 1) falls back to 16000 inbound and 48000 outbound. This also
  // keeps the later division by the inbound rate away from zero.
  if (in < 1) in = 16000;
  if (out < 1) out = 48000;
  if (in_rate != nullptr) *in_rate = in;
  if (out_rate != nullptr) *out_rate = out;
  if (in < kMinSampleRate || in > kMaxSampleRate) {
    RZ_LOGE(kTag, "[%p] inbound sample_rate %d: the audio path takes %d to %d.", handle_, in,
            kMinSampleRate, kMaxSampleRate);
    return kUnsupportedSampleRate;
  }
  if (out < kMinSampleRate || out > kMaxSampleRate) {
    RZ_LOGE(kTag, "[%p] outbound sample_rate %d: the audio path takes %d to %d.", handle_, out,
            kMinSampleRate, kMaxSampleRate);
    return kUnsupportedSampleRate;
  }
  // An Opus encoder codes at five rates only: any other would send nothing.
  const std::string& format = config.orv_config.GetFormat();
  // Only the inbound rate is encoded, so only it is held to the Opus list: 44100 passes as PCM but
  // is refused for "opus".
  if (IsEncodedFormat(format) && !IsOpusRate(in)) {
    RZ_LOGE(kTag, "[%p] inbound sample_rate %d cannot go up as %s, which takes %s.", handle_, in,
            format.c_str(), kOpusRatesText);
    return kUnsupportedSampleRate;
  }
  return 0;
}

// Sizes and builds the eight rings and the two scratch buffers, and returns the first failing
// code. mic_ring_bytes_ is set last, so it changes only when everything was built.
int AudioProcessHandler::InitRingBuffers() {
  const ConvConfig& config = owner_->config;
  int in = 0;
  int out = 0;
  // The service's rates are checked before they size anything.
  const int rates = CheckRates(&in, &out);
  if (rates != 0) return rates;
  // The configured size is for 16 kHz; every ring holds the same time of
  // its own rate's audio, the reference ring at the outbound rate.
  const int64_t base = config.GetMicRingBufferSize();
  // With a base of 9600 bytes, 48000 Hz gives 28800, while 8000 Hz would give 4800 and is lifted
  // back to 9600. Whole blocks round up: 1000 bytes become 1024.
  const int64_t s = WholeBlocks(std::max<int64_t>(base, base * in / kRingBaseRate));
  // Scales by time, not bytes: 9600 bytes at 16000 Hz inbound need 28800 for the same time at
  // 48000 Hz outbound.
  const int64_t r = WholeBlocks(s * out / in);
  // The products are computed in 64 bits, so an oversized configuration is still seen here, before
  // the casts to int below could cut it.
  if (base < 1 || s > INT_MAX || r > INT_MAX) {
    RZ_LOGE(kTag, "[%p] ring sizes out of range mic(%lld) ref(%lld)", handle_,
            static_cast<long long>(s), static_cast<long long>(r));
    return kInvalidFrameLen;
  }
  const int si = static_cast<int>(s);
  const int ri = static_cast<int>(r);
  // This ring and the next three are read and written with time stamps. The transfer rings are
  // sized like the rings they empty into, so one full transfer fits an empty mic or ref.
  int code = mic_transfer.Init("mic_transfer", si, in, true, si / kRingBlocks, kRingBlocks);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] init mic transfer ringbuffer failed", handle_);
    return code;
  }
  code = ref_transfer.Init("ref_transfer", ri, out, true, ri / kRingBlocks, kRingBlocks);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] init ref transfer ringbuffer failed", handle_);
    return code;
  }
  code = mic.Init("mic", si, in, true, si / kRingBlocks, kRingBlocks);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] init mic ringbuffer failed", handle_);
    return code;
  }
  code = ref.Init("ref", ri, out, true, ri / kRingBlocks, kRingBlocks);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] init ref ringbuffer failed", handle_);
    return code;
  }
  struct Plain {
    RingBuffer* ring;
    const char* name;
    const char* error;
  };
  // These rings carry plain bytes without time stamps, all sized for the inbound rate.
  const Plain plains[] = {{&asr, "asr", "[%p] init asr ringbuffer failed"},
                          {&orv, "orv", "[%p] init orv ringbuffer failed"},
                          {&orv_encoded, "orv_encoded", "[%p] init orv encoded ringbuffer failed"},
                          {&kws, "kws", "[%p] init kws ringbuffer failed"}};
  for (const Plain& plain : plains) {
    code = plain.ring->Init(plain.name, si, in);
    if (code != 0) {
      RZ_LOGE(kTag, plain.error, handle_);
      return code;
    }
  }
  // As large as the transfer rings, so one read can ask for all that has piled up there.
  if (!mic_scratch_.Allocate(static_cast<size_t>(si)) ||
      !ref_scratch_.Allocate(static_cast<size_t>(ri))) {
    RZ_LOGE(kTag, "[%p] init transfer scratch buffers failed", handle_);
    return kNullPointer;
  }
  mic_ring_bytes_ = si;
  return 0;
}

// Called by the release message and before a rebuild. The scratch buffers are left alone;
// InitRingBuffers allocates them anew.
void AudioProcessHandler::ReleaseRingBuffers() {
  mic_transfer.Release();
  ref_transfer.Release();
  mic.Release();
  ref.Release();
  asr.Release();
  orv.Release();
  orv_encoded.Release();
  kws.Release();
}

// Moves all waiting microphone audio into mic and then pairs it with the reference. mic_mutex_ is
// held throughout and ref_mutex_ is taken inside it, so code that needs both must lock them in
// this order.
int AudioProcessHandler::HandleAudioCmdUpdateAudio() {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  ConvProcessPolicy* policy = owner_->policy.get();
  int work_type = kAudioWorkNone;
  // The first gate that is open sets the work type. With none open the audio still goes through
  // the pairing loop, marked kAudioWorkNone.
  if (policy->CheckOperation(policy_operation::kUpdateDataOnlyVad)) {
    work_type = kAudioWorkOnlyVad;
  } else if (policy->CheckOperation(policy_operation::kUpdateDataOnlyAec)) {
    work_type = kAudioWorkOnlyAec;
  } else if (policy->CheckOperation(policy_operation::kUpdateDataAecVad)) {
    work_type = kAudioWorkAecVad;
  }
  // Normal when an earlier message has already drained the audio of several posts.
  if (mic_transfer.IsEmpty()) return 0;
  uint64_t ts = 0;
  const int read = mic_transfer.Read(MicScratch(), static_cast<int>(mic_scratch_.size()), &ts);
  if (read == 0) {
    RZ_LOGW(kTag, "[%p] get zero from mic_transfer_ringbuffer!!!", handle_);
    return 0;
  }
  {
    // The reference the host gave before this microphone audio may still
    // wait for its own message: take it now (after the microphone read, so
    // none of what was read lacks it), or these frames would go out with
    // silence and every later one a frame behind its reference.
    std::lock_guard<std::mutex> ref_lock(ref_mutex_);
    MoveTransferRef();
  }
  if (Verbose()) {
    RZ_LOGV(kTag, "[%p] update %dbytes mic data(%p), current sesseion_state(%s).", handle_, read,
            static_cast<void*>(MicScratch()), policy->GetSessionStateString().c_str());
  }
  // The sound level is reported while the dialog is listening, once per drained piece rather than
  // once per frame.
  if (policy->dialog_state == kDialogListening) {
    int level = 0;
    float db = 0.0f;
    DataUtils::CalSoundLevelInDB(reinterpret_cast<const short*>(MicScratch()), read, &level, &db);
    if (owner_->event_callback != nullptr) {
      policy->TriggerTaking(std::make_unique<ConvEvent>(level, owner_->config.GetDialogId(), db),
                            "HandleAudioCmdUpdateAudio", __LINE__);
    }
  }
  // If mic is full this piece is lost, but the pairing loop below still runs and makes room for
  // the next one.
  if (mic.Write(MicScratch(), read, ts) == 0) {
    RZ_LOGW(kTag, "[%p] ring buffer of mic is full, cannot write buffer.", handle_);
  } else if (Verbose()) {
    RZ_LOGV(kTag, "[%p] write buffer %p %d bytes into mic ringbuffer with ts(%s).", handle_,
            static_cast<void*>(MicScratch()), read, FormatMsTimestamp(ts).c_str());
  }
  int code = 0;
  if (mic.IsEmpty()) {
    RZ_LOGW(kTag, "[%p] mic ringbuffer is empty!", handle_);
  } else {
    code = PairingLoop(work_type, false);
  }
  return code;
}

// Takes the reference over and pairs it with microphone audio that may still be waiting. No audio
// is lost if there is none: the reference stays in ref for the next microphone message.
int AudioProcessHandler::HandleAudioCmdUpdateRef() {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  ConvProcessPolicy* policy = owner_->policy.get();
  int work_type = kAudioWorkNone;
  if (policy->CheckOperation(policy_operation::kUpdateDataOnlyVad)) {
    work_type = kAudioWorkOnlyVad;
  } else if (policy->CheckOperation(policy_operation::kUpdateDataAecVad)) {
    work_type = kAudioWorkAecVad;
  }
  // The microphone message may have moved this reference already; then there is nothing left to do
  // here.
  if (!MoveTransferRef()) return 0;
  if (mic.IsEmpty()) return 0;
  return PairingLoop(work_type, true);
}

// The caller holds ref_mutex_, which guards the shared scratch buffer. True means that reference
// audio was taken out of the transfer ring, even if a full ref then refused it.
bool AudioProcessHandler::MoveTransferRef() {
  if (ref_transfer.IsEmpty()) return false;
  uint64_t ts = 0;
  const int read = ref_transfer.Read(RefScratch(), static_cast<int>(ref_scratch_.size()), &ts);
  if (read == 0) {
    RZ_LOGW(kTag, "[%p] get zero from ref_transfer_ringbuffer!!!", handle_);
    return false;
  }
  if (Verbose()) {
    RZ_LOGV(kTag, "[%p] update %dbytes ref data(%p), current sesseion_state(%s).", handle_, read,
            static_cast<void*>(RefScratch()), owner_->policy->GetSessionStateString().c_str());
  }
  if (ref.Write(RefScratch(), read, ts) == 0) {
    RZ_LOGW(kTag, "[%p] ring buffer of ref is full, cannot write buffer.", handle_);
  } else if (Verbose()) {
    RZ_LOGV(kTag, "[%p] write buffer %p %d bytes into ref ringbuffer with ts(%s).", handle_,
            static_cast<void*>(RefScratch()), read, FormatMsTimestamp(ts).c_str());
  }
  return true;
}

// Reads mic frame by frame until it is empty, adds what reference there is and gives both to the
// engine. It returns 0 when mic runs dry, or the first error; from_ref changes nothing but the log
// text.
int AudioProcessHandler::PairingLoop(int work_type, bool from_ref) {
  const ConvConfig& config = owner_->config;
  // Two bytes per sample: a frame length of 320 gives 640 bytes.
  const int mic_frame = 2 * config.GetInboundFrameLen();
  if (mic_frame < 1) {
    RZ_LOGE(kTag, "[%p] invalid frame_len !!!", handle_);
    return kInvalidFrameLen;
  }
  // A reference length of zero or less turns the reference off, and microphone frames then go out
  // alone.
  const int ref_frame = std::max(0, 4 * config.GetRefFrameLen());
  // Grown with zeros, so the parts past what was ever read stay zero.
  if (mic_frame_.size() < static_cast<size_t>(mic_frame)) mic_frame_.resize(mic_frame);
  if (ref_frame_.size() < static_cast<size_t>(ref_frame)) ref_frame_.resize(ref_frame);
  // The local shared pointer keeps the engine alive for the whole loop.
  std::shared_ptr<AudioEngine> audio = owner_->audio_engine;
  if (audio == nullptr) return kNoEchoCanceller;
  for (;;) {
    uint64_t mic_ts = 0;
    const int mic_read = mic.Read(mic_frame_.data(), mic_frame, &mic_ts);
    // The normal way out. A read shorter than a frame is not the end: it is processed with its own
    // length.
    if (mic_read == 0) return 0;
    // Both frames hold zeros past what was read: only what an earlier,
    // longer read left behind needs clearing, not the whole frame each time.
    ClearTail(&mic_frame_, mic_read, &mic_frame_used_);
    if (Verbose()) {
      RZ_LOGV(kTag, "[%p] read %dbytes from mic_ring_buffer with ts(%s).", handle_, mic_read,
              FormatMsTimestamp(mic_ts).c_str());
    }
    uint64_t ref_ts = 0;
    int ref_read = 0;
    const int ref_filled = ref.GetFilledSize();
    if (ref_filled > 0 && ref_frame > 0) {
      // Asks for no more than is there, so a reference that runs behind gives a short piece
      // instead of none.
      const int want = std::min(ref_frame, ref_filled);
      ref_read = ref.Read(ref_frame_.data(), want, &ref_ts);
      if (Verbose()) {
        void* buffer = static_cast<void*>(ref_frame_.data());
        const std::string ts = FormatMsTimestamp(ref_ts);
        if (from_ref) {
          RZ_LOGV(kTag, "[%p] read %dbytes from ref_ring_buffer with ts(%s) into buffer %p.",
                  handle_, ref_read, ts.c_str(), buffer);
        } else {
          RZ_LOGV(kTag, "[%p] read %dbytes from ref_ring_buffer with ts(%s) into buffer(%p).",
                  handle_, ref_read, ts.c_str(), buffer);
        }
      }
      // Up to four reference frames go with each microphone frame, so that a
      // reference given ahead catches up; only less than the microphone
      // frame's own span means the reference is behind. A host that gives
      // both in equal frames gives exactly that span.
      const int span =
          static_cast<int>(static_cast<int64_t>(ref_frame / 2) * mic_read / mic_frame) & ~1;
      // With a reference length of 960, ref_frame is 3840 bytes and a whole 640-byte microphone
      // frame spans 1920 of them; a read of 320 spans 960. A shortfall is logged and the frame
      // still goes out.
      if (ref_read < span) {
        RZ_LOGW(kTag, "[%p] want to read %dbytes from ref_ring_buffer_, but %dbytes.", handle_,
                span, ref_read);
      }
    }
    ClearTail(&ref_frame_, ref_read, &ref_frame_used_);
    // A null pointer with length 0 says that this frame has no reference. The lengths passed are
    // those really read, not the full frame sizes.
    const int code = audio->UpdateAudioData(mic_frame_.data(), mic_read, mic_ts,
                                            ref_read > 0 ? ref_frame_.data() : nullptr, ref_read,
                                            ref_ts, static_cast<AudioWorkType>(work_type));
    // The frame just read is gone, but the rest of mic stays for the next message.
    if (code != 0) {
      RZ_LOGE(kTag, "[%p] UpdateAudioData in audio_engine failed:%d", handle_, code);
      return code;
    }
    if (Verbose()) {
      RZ_LOGV(kTag,
              "[%p] ready to update audio (%d+%d) bytes into audio_engine, ret:%d, work type(%d), "
              "remainder mic/ref is (%d/%d)bytes.",
              handle_, mic_read, ref_read, code, work_type, mic.GetFilledSize(),
              ref.GetFilledSize());
    }
  }
}

// Gives a reference straight to the engine, past the rings and without microphone data. In this
// message param5 is the time stamp, not a ticket, and param1 the work type.
int AudioProcessHandler::PushRefData(EasyMessage& message) {
  std::lock_guard<std::mutex> lock(ref_mutex_);
  RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO PUSH REF] ref_data:%p", handle_, message.obj2);
  std::shared_ptr<AudioEngine> audio = owner_->audio_engine;
  int code = kNoEchoCanceller;
  if (audio != nullptr) {
    code = audio->UpdateAudioData(nullptr, 0, 0, static_cast<const uint8_t*>(message.obj2),
                                  message.size2, static_cast<uint64_t>(message.param5),
                                  static_cast<AudioWorkType>(message.param1));
  }
  RZ_LOGV(kTag, "[%p] HandleMessage[AUDIO PUSH REF] done", handle_);
  return code;
}

// Logs the running total at most once every two seconds. Callers add the bytes just sent before
// they call, so the total includes them.
void AudioProcessHandler::ReportProgress(bool encoded) {
  const int64_t now = SteadyNowUs();
  if (now - last_report_us_ <= kReportIntervalUs) return;
  last_report_us_ = now;
  ConvProcessPolicy* policy = owner_->policy.get();
  if (encoded) {
    RZ_LOGD(kTag, "[%p] has sent %llubytes encoded data to server.", handle_,
            static_cast<unsigned long long>(policy->orv_encoded_round_bytes.load()));
  } else {
    RZ_LOGD(kTag, "[%p] has sent %llubytes data to server.", handle_,
            static_cast<unsigned long long>(policy->orv_round_pcm_bytes.load()));
  }
}

// Sends one PCM frame or one encoded package on the calling thread and times the call. The callers
// hold send_mutex_, so a slow send also keeps other senders and the encoder waiting.
void AudioProcessHandler::SendPackage(const uint8_t* data, int length, bool encoded) {
  ConvProcessPolicy* policy = owner_->policy.get();
  FileUtils& file = encoded ? policy->encoded_to_orv_file : policy->to_orv_file;
  // The file gets the same bytes as the service, written before the timing starts so that disk
  // time does not count as sending.
  if (owner_->config.GetSaveWavFlag() && file.IsOpen()) file.Write(data, length);
  const int64_t t0 = SteadyNowUs();
  // Starts the report interval at the first send; from zero, the first report would come at once.
  if (last_report_us_ == 0) last_report_us_ = t0;
  owner_->protocol.SendAudioData(data, length);
  const int64_t cost = SteadyNowUs() - t0;
  if (cost > kSlowCallUs) {
    RZ_LOGW(kTag, "[%p] send %dbytes data to server, cost %llu us.", handle_, length,
            static_cast<unsigned long long>(cost));
  } else if (Verbose()) {
    RZ_LOGV(kTag, "[%p] send %dbytes data to server, cost %llu us.", handle_, length,
            static_cast<unsigned long long>(cost));
  }
}

// Stores the new audio, encodes it if the format needs it, and sends what may go out. An empty
// message is logged but still gives audio held earlier a chance to leave.
int AudioProcessHandler::SendDataToServer(EasyMessage& message) {
  ConvProcessPolicy* policy = owner_->policy.get();
  if (policy == nullptr) return 0;
  const bool trace = TraceOn(policy->trace_frame);
  const bool has_data = message.obj != nullptr && message.size > 0;
  if (has_data) {
    // A full ring refuses the new frame, yet the steps below go on, since they are what empties
    // it.
    if (orv.Write(message.obj, message.size) == 0) {
      RZ_LOGW(kTag, "[%p] ring buffer of orv is full, cannot write buffer.", handle_);
    } else if (trace) {
      RZ_LOGV(kTag, "[%p] write %d bytes into orv ringbuffer, filled(%dbytes).", handle_,
              message.size, orv.GetFilledSize());
    }
  } else {
    RZ_LOGW(kTag, "[%p] Input audio is empty %d.", handle_, message.size);
  }
  const bool encoded = IsEncodedFormat(owner_->config.orv_config.GetFormat());
  // Encoding and sending under one lock: blocks leave "orv" in order, and
  // a sender never sees a package's header without its package.
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Without the tail flag only whole blocks are encoded; the remainder waits in orv for more audio
  // or for SendHeldAudio.
  if (encoded && has_data) EncodeBlocksLocked(policy, false, trace);
  return SendBufferedLocked(policy, encoded, trace);
}

// Turns PCM from orv into packages in orv_encoded, each behind its header. The caller holds
// send_mutex_. With tail set, a last block short of a whole one is encoded too and the encoder's
// pending output is collected.
void AudioProcessHandler::EncodeBlocksLocked(ConvProcessPolicy* policy, bool tail, bool trace) {
  // The encoder's own block: 20 ms at the inbound rate for the raw types,
  // the Ogg writer's frame (100 ms) for "opus".
  const int block = owner_->encoder.GetFrameSampleBytes();
  // A block has to hold at least one 16-bit sample. Without one the loop below could not advance,
  // so the audio stays where it is.
  if (block < 2) {
    RZ_LOGW(kTag, "[%p] no uplink encoder block (%d), %dbytes stay in orv.", handle_, block,
            orv.GetFilledSize());
    return;
  }
  if (encoder_input_.size() < static_cast<size_t>(block)) encoder_input_.resize(block);
  // Room for the header in front of the package: one write puts both in.
  const size_t framed = static_cast<size_t>(kHeaderBytes + block);
  if (encoder_output_.size() < framed) encoder_output_.resize(framed);
  // The encoder writes behind the space kept for the header, so no copy is needed to join them.
  uint8_t* package = encoder_output_.data() + kHeaderBytes;
  for (;;) {
    const int filled = orv.GetFilledSize();
    // With a block of 640 and 1500 bytes held, two blocks are encoded and 220 bytes are left. They
    // stay in orv, or with tail set become the last block in the third round.
    const bool last = tail && filled > 0 && filled < block;
    if (filled < block && !last) break;
    const int take = last ? (filled & ~1) : block;
    // A lone odd byte is no sample; it is dropped so that it cannot shift the samples of later
    // audio.
    if (take < 1) {
      orv.Reset();
      break;
    }
    if (orv.Read(encoder_input_.data(), take) != take) break;
    const int64_t t0 = SteadyNowUs();
    const int bytes =
        last ? owner_->encoder.AudioEncodingLast(encoder_input_.data(), take, package, block)
             : owner_->encoder.AudioEncoding(encoder_input_.data(), take, package, block);
    const int64_t cost = SteadyNowUs() - t0;
    // A result of 0 is neither package nor error, and the loop goes on with the next block.
    if (bytes > 0) {
      // The header holds the package size, known only after encoding, which is why it is filled in
      // second.
      if (owner_->encoder.FillOggOpusHeaderInfo(encoder_output_.data(), kHeaderBytes,
                                                static_cast<uint16_t>(bytes))) {
        orv_encoded.Write(encoder_output_.data(), kHeaderBytes + bytes);
        if (cost > kSlowCallUs) {
          RZ_LOGW(kTag,
                  "[%p] encoding %dbytes pcm to %dbytes opus, orv encoded ring_buffer "
                  "fill(%dbytes). cost %llu us",
                  handle_, take, bytes, orv_encoded.GetFilledSize(),
                  static_cast<unsigned long long>(cost));
        } else if (trace) {
          RZ_LOGV(kTag,
                  "[%p] encoding %dbytes pcm to %dbytes opus, orv encoded ring_buffer "
                  "fill(%dbytes). cost %llu us",
                  handle_, take, bytes, orv_encoded.GetFilledSize(),
                  static_cast<unsigned long long>(cost));
        }
        // Counts the PCM that went into the package, not the package's own bytes.
        policy->orv_round_pcm_bytes += take;
      } else {
        RZ_LOGW(kTag, "[%p] cannot get valid oggopus in orv_encoded_ring_buffer!", handle_);
        // Packages that still wait in orv_encoded are dropped too, and the encoder starts afresh.
        orv_encoded.Reset();
        owner_->encoder.AudioEncoderSoftRestart();
      }
    } else if (bytes < 0) {
      RZ_LOGW(kTag, "[%p] cannot get valid opus encoded data with ret %d!", handle_, bytes);
      owner_->encoder.AudioEncoderSoftRestart();
    }
    if (last) {
      // The end of the stream may not all fit one package.
      int more = 0;
      // Each round reuses the package buffer, which is free again because the write below has
      // copied the previous package into the ring.
      while ((more = owner_->encoder.TakePendingOutput(package, block)) > 0 &&
             owner_->encoder.FillOggOpusHeaderInfo(encoder_output_.data(), kHeaderBytes,
                                                   static_cast<uint16_t>(more))) {
        orv_encoded.Write(encoder_output_.data(), kHeaderBytes + more);
      }
      break;
    }
  }
}

// Flushes the uplink at the end of speech. It does nothing if the uplink is not open, and the
// session check in SendBufferedLocked still applies.
void AudioProcessHandler::SendHeldAudio() {
  ConvProcessPolicy* policy = owner_ != nullptr ? owner_->policy.get() : nullptr;
  if (policy == nullptr || !policy->orv_sending) return;
  const bool encoded = IsEncodedFormat(owner_->config.orv_config.GetFormat());
  std::lock_guard<std::mutex> lock(send_mutex_);
  const bool trace = TraceOn(policy->trace_frame);
  // The speech ends here: its last block, short of a whole one, goes too
  // (padded by the encoder), not left behind for the next turn's reset.
  if (encoded) EncodeBlocksLocked(policy, true, trace);
  const int held = (encoded ? orv_encoded : orv).GetFilledSize();
  if (held == 0) return;
  RZ_LOGI(kTag, "[%p] end of speech, sending the %dbytes still held for the service.", handle_,
          held);
  // Zero means no wait for SpeechStarted; otherwise the final audio could be kept back with no
  // later frame to send it.
  policy->human_speech_start_us = 0;
  SendBufferedLocked(policy, encoded, trace, true);
}

// Sends what orv or orv_encoded holds, if the session state, the uplink flag and the SpeechStarted
// wait allow it. The caller holds send_mutex_. It returns 0 even when nothing was sent; audio
// turned away by these checks stays in its ring.
int AudioProcessHandler::SendBufferedLocked(ConvProcessPolicy* policy, bool encoded, bool trace,
                                            bool end_of_speech) {
  const bool continuous = owner_->config.orv_config.GetContinuousBidirectionalData();
  // Monologue and continuous sending both pass without a begun sentence.
  if (policy->session_state != kStateSentenceBegin && !policy->monologue && !continuous) {
    RZ_LOGW(kTag, "[%p] Current session state is %s, skip sending.", handle_,
            policy->GetSessionStateString().c_str());
    return 0;
  }
  RingBuffer& ring = encoded ? orv_encoded : orv;
  const char* ring_name = encoded ? "orv_encoded_ring_buffer" : "orv_ring_buffer";
  if (ring.IsEmpty()) {
    if (policy->orv_sending) {
      if (trace) {
        RZ_LOGV(kTag, "[%p] %s is empty, and orv_sending_flag is true.", handle_, ring_name);
      }
    } else {
      RZ_LOGW(kTag, "[%p] %s is empty, and orv_sending_flag is false.", handle_, ring_name);
    }
    return 0;
  }
  if (!policy->orv_sending) {
    // Continuous sending goes on with the uplink flag down, and then skips the SpeechStarted wait,
    // which sits in the other branch.
    if (!continuous) {
      RZ_LOGW(kTag, "[%p] %s isnot empty, and orv_sending_flag is false.", handle_, ring_name);
      return 0;
    }
  } else if (int64_t started = policy->human_speech_start_us.load(); started != 0) {
    // Waits for the service's SpeechStarted without sleeping on this
    // thread: the audio stays buffered and the next frame looks again.
    // Read once: the policy thread may clear or restart it meanwhile.
    const int64_t elapsed = SteadyNowUs() - started;
    // 150000 us after the start the audio stays buffered; at 200001 us it goes out without the
    // service's answer.
    if (elapsed <= kSpeechStartedWaitUs) {
      if (trace) {
        RZ_LOGV(kTag, "Didnot get SpeechStarted(%lluus), %dbytes in %s, skip SendData ...",
                static_cast<unsigned long long>(elapsed), ring.GetFilledSize(),
                encoded ? "orv_encoded_rb" : "orv_rb");
      }
      return 0;
    }
    RZ_LOGW(kTag, "Wait SpeechStarted timeout(%lluus), start sending data ...",
            static_cast<unsigned long long>(elapsed));
    // Only the start that timed out: a newer one keeps its own wait.
    policy->human_speech_start_us.compare_exchange_strong(started, 0);
  }
  if (encoded) {
    if (encoded_send_.size() < static_cast<size_t>(kSendBufferBytes)) {
      encoded_send_.resize(kSendBufferBytes);
    }
    while (!orv_encoded.IsEmpty()) {
      uint8_t header[kHeaderBytes];
      // Peek leaves the header in the ring, so it is checked before anything is taken out.
      if (orv_encoded.Peek(reinterpret_cast<char*>(header), kHeaderBytes) != kHeaderBytes) {
        RZ_LOGW(kTag, "[%p] cannot get size info of orv_encoded_ring_buffer!", handle_);
        orv_encoded.Reset();
        owner_->encoder.AudioEncoderSoftRestart();
        break;
      }
      uint16_t size = 0;
      const bool ok = owner_->encoder.GetBytesFromOggOpusHeaderInfo(header, kHeaderBytes, &size);
      if (!ok || size == 0) {
        RZ_LOGW(kTag,
                "[%p] cannot get package size info of orv_encoded_ring_buffer! package_flag:%s "
                "package_size:%d",
                handle_, ok ? "true" : "false", size);
        // Package borders are known only from the headers. After a bad one the next border cannot
        // be found, so the whole ring is emptied and the encoder restarted.
        orv_encoded.Reset();
        owner_->encoder.AudioEncoderSoftRestart();
        break;
      }
      // The header is for this ring's use and is not sent; only the package behind it goes to the
      // service.
      orv_encoded.Discard(kHeaderBytes);
      const int want = std::min<int>(size, kSendBufferBytes);
      const int got = orv_encoded.Read(encoded_send_.data(), want);
      if (got == 0) {
        // A package not complete in the ring cannot be read: stop here
        // instead of spinning on it.
        RZ_LOGW(kTag, "[%p] ret_len is %d in orv_encoded_ring_buffer", handle_, got);
        break;
      }
      SendPackage(encoded_send_.data(), got, true);
      policy->orv_encoded_round_bytes += got;
      ReportProgress(true);
    }
    if (trace) {
      RZ_LOGV(kTag, "[%p] orv_encoded_ring_buffer has %dbytes in it.", handle_,
              orv_encoded.GetFilledSize());
    }
    return 0;
  }
  const int frame = 2 * owner_->config.GetInboundFrameLen();
  if (frame < 1) {
    RZ_LOGW(kTag, "[%p] GetFrameLen (%d) is invalid.", handle_, frame);
    return 0;
  }
  if (pcm_send_.size() < static_cast<size_t>(frame)) pcm_send_.resize(frame);
  int last = 0;
  // Sends whole frames only. The step for the rest below counts on a read that falls short leaving
  // its bytes in orv.
  while ((last = orv.Read(pcm_send_.data(), frame)) == frame) {
    SendPackage(pcm_send_.data(), frame, false);
    policy->orv_round_pcm_bytes += frame;
    ReportProgress(false);
  }
  // The end of speech takes the last frame as it is, short of a whole one.
  const int rest = orv.GetFilledSize() & ~1;
  // With frames of 640 and 1500 bytes held, two frames go out above and the last 220 bytes only at
  // the end of speech; otherwise they wait for the next audio. The rest is shorter than a frame,
  // so it fits pcm_send_.
  if (end_of_speech && rest > 0 && orv.Read(pcm_send_.data(), rest) == rest) {
    SendPackage(pcm_send_.data(), rest, false);
    policy->orv_round_pcm_bytes += rest;
    last = rest;
  }
  if (trace) {
    RZ_LOGV(kTag, "[%p] read %d char data from orv ringbuffer, skip looper.", handle_, last);
  }
  return 0;
}

}  // namespace redezur
