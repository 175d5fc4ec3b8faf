/*
 * Runs the echo-cancelling front end on a thread of its own, so that pushing audio does not wait
 * for the processing itself. PushFrame copies a microphone/reference pair into a bounded queue;
 * the worker takes pairs in order, processes them, stores the results in output rings and passes
 * the slot numbers to the callbacks, which fetch copies by slot. The state variable steers the
 * worker, which polls it between pairs. Init starts the worker and Release ends it.
 */
#include "aec/engine/aec_eng_handler.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "aec/api/aec_codes.h"
#include "platform/thread_name.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "AecEngHandler";
constexpr const char* kThreadName = "AECEngineEventHandler";
constexpr int kIdleSleepMs = 2;
constexpr int kPauseSleepMs = 10;
// With 10-ms frames this is one second of audio waiting.
constexpr size_t kBacklogWarning = 100;

// Merges two mono 16-bit streams into one stereo stream: a0 b0 a1 b1 and so on. out needs room for
// twice the given bytes; memcpy avoids any demand on alignment.
void Interleave(const uint8_t* a, const uint8_t* b, int bytes, uint8_t* out) {
  for (int i = 0; i < bytes / 2; ++i) {
    std::memcpy(out + 4 * i, a + 2 * i, 2);
    std::memcpy(out + 4 * i + 2, b + 2 * i, 2);
  }
}

int64_t Since(int64_t start) { return GetTimeUs() - start; }

}  // namespace

// A std::thread that is still joinable when destroyed ends the program, so the worker must be
// joined here at the latest.
AecEngHandler::~AecEngHandler() { Release(); }

int AecEngHandler::Init(const fe_config& config, int frame_bytes, int queue_len,
                        AecFrameReady vad_ready, AecFrameReady asr_ready,
                        AecFrameReady stereo_ready, const std::string& aec_in_path,
                        const std::string& aec_out_path, void* user) {
  // The front end returns whole 10-ms frames only, into outputs of fixed size.
  const int fe_frame = config.sampling_rate / 1000 * 20;
  // 20 bytes per sample of a millisecond make 10 ms of 16-bit mono: 320 bytes at 16000 Hz. There a
  // 640-byte frame is accepted and a 480-byte one refused.
  if (frame_bytes <= 0 || fe_frame <= 0 || frame_bytes % fe_frame != 0 || frame_bytes > kOutBytes ||
      queue_len < 1) {
    RZ_LOGE(kTag, "callback frame of %d bytes is not whole 10-ms frames of at most %d bytes",
            frame_bytes, kOutBytes);
    return kAecBadConfig;
  }
  vad_ready_ = vad_ready;
  asr_ready_ = asr_ready;
  stereo_ready_ = stereo_ready;
  user_ = user;
  frame_bytes_ = frame_bytes;
  out1_.assign(kOutBytes, 0);
  out2_.assign(kOutBytes, 0);
  in_interleave_.assign(2 * static_cast<size_t>(frame_bytes), 0);
  stereo_interleave_.assign(2 * static_cast<size_t>(frame_bytes), 0);
  vad_queue_.Prepare(frame_bytes, queue_len);
  asr_queue_.Prepare(frame_bytes, queue_len);
  // This ring takes both outputs interleaved, hence the double length.
  stereo_queue_.Prepare(2 * frame_bytes, queue_len);
  fe_ = fe_init(&config);
  if (fe_ == nullptr) {
    RZ_LOGE(kTag, "fe_init failed!");
    return kAecFeInitFailed;
  }
  fe_reset(fe_, 1);
  if (aec_in_dump_.IsOpen()) aec_in_dump_.Close();
  // Dumps are optional: if one cannot be opened, Init still goes on without it.
  if (!aec_in_path.empty() && aec_in_dump_.Open(aec_in_path, "wb") == 0) {
    RZ_LOGI(kTag, "open %s for saving aec_in data.", aec_in_path.c_str());
  }
  if (aec_out_dump_.IsOpen()) aec_out_dump_.Close();
  if (!aec_out_path.empty() && aec_out_dump_.Open(aec_out_path, "wb") == 0) {
    RZ_LOGI(kTag, "open %s for saving aec_out data.", aec_out_path.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Must come before the thread starts, because Run leaves its loop on seeing kAecStopRequested,
    // the initial state.
    state_ = kAecRunning;
  }
  stop_reported_ = false;
  started_ = true;
  // The worker uses the buffers, rings and front end at once, so it starts last. A previous worker
  // must have been joined through Release first: assigning to a joinable std::thread ends the
  // program.
  worker_ = std::thread(&AecEngHandler::Run, this);
  return kAecOk;
}

int AecEngHandler::PushFrame(const uint8_t* mic, const uint8_t* ref, int bytes) {
  if (bytes != frame_bytes_ || mic == nullptr) return kAecWrongFrameSize;
  const int32_t state = State();
  // A paused engine still accepts frames; they wait in the queue until Resume.
  if (state == kAecStopped || state == kAecStopRequested) {
    // exchange lets only the first refusal since Init write the log line.
    if (!stop_reported_.exchange(true)) {
      RZ_LOGE(kTag, "aec engine is not running (state %d), audio is not processed", state);
    }
    return started_ ? kAecEngineStopped : kAecNotInitialized;
  }
  // The data is copied because callers reuse their frame buffers right after the call. A null ref
  // stays null in the pair and makes the worker skip the front end.
  Pair pair;
  pair.mic.reset(new uint8_t[static_cast<size_t>(bytes)]);
  std::memcpy(pair.mic.get(), mic, static_cast<size_t>(bytes));
  if (ref != nullptr) {
    pair.ref.reset(new uint8_t[static_cast<size_t>(bytes)]);
    std::memcpy(pair.ref.get(), ref, static_cast<size_t>(bytes));
  }
  size_t dropped_now = 0;
  {
    std::unique_lock<std::mutex> lock(input_mutex_);
    // A running worker frees room soon: wait for it rather than lose the
    // oldest of a burst. A paused one does not (and whoever resumes it may
    // need this thread's locks), nor one that stalls past the wait.
    if (input_queue_.size() >= kMaxQueuedPairs && State() == kAecRunning) {
      // The condition takes state_mutex_ while input_mutex_ is held. Other code must not nest them
      // the other way round, which is why Pause and Release let go of state_mutex_ first.
      room_cv_.wait_for(lock, std::chrono::milliseconds(kRoomWaitMs), [this] {
        return input_queue_.size() < kMaxQueuedPairs || State() != kAecRunning;
      });
    }
    while (input_queue_.size() >= kMaxQueuedPairs) {
      input_queue_.pop_front();
      ++dropped_now;
    }
    input_queue_.push_back(std::move(pair));
  }
  if (dropped_now > 0) {
    const uint64_t total = dropped_.fetch_add(dropped_now) + dropped_now;
    // Logs the first loss and then once per hundred: going from 199 to 201 with two dropped, 201 %
    // 100 = 1 is below 2 and is logged.
    if (total == dropped_now || total % 100 < dropped_now) {
      RZ_LOGW(kTag, "input queue full (%zu pairs), dropped the oldest; %llu dropped so far",
              kMaxQueuedPairs, static_cast<unsigned long long>(total));
    }
  }
  return kAecOk;
}

void AecEngHandler::Pause() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ == kAecRunning) state_ = kAecPaused;
  }
  // A pusher waiting for room stops waiting for a paused worker.
  { std::lock_guard<std::mutex> lock(input_mutex_); }
  // Having passed through input_mutex_, this cannot fall between a pusher's check of the state and
  // its sleep, so the wake-up is not lost.
  room_cv_.notify_all();
}

void AecEngHandler::Resume() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Only a pause can be undone; a stopped engine stays stopped. The worker needs no signal, as it
  // polls the state every 10 ms.
  if (state_ == kAecPaused) state_ = kAecRunning;
}

int32_t AecEngHandler::State() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

// Copies one slot out of a ring, with index being the number a callback received. On failure the
// frame has null data and length 0.
AecFrame AecEngHandler::Get(AecFrameQueue* queue, int index) {
  AecFrame f;
  if (index < 0 || index >= queue->count()) {
    RZ_LOGE(kTag, "Get AEC Frame %d Failed", index);
    return f;
  }
  f.data.reset(new uint8_t[static_cast<size_t>(queue->frame_len())]);
  if (!queue->Get(index, f.data.get())) {
    RZ_LOGE(kTag, "Get AEC Frame %d Failed", index);
    f.data.reset();
    return f;
  }
  f.length = static_cast<uint32_t>(queue->frame_len());
  return f;
}

void AecEngHandler::ReopenDumpFiles(const std::string& old_in, const std::string& old_out,
                                    const std::string& new_in, const std::string& new_out) {
  struct Move {
    FileUtils* dump;
    const std::string& from;
    const std::string& to;
    const char* message;
  };
  const Move moves[] = {{&aec_in_dump_, old_in, new_in, "reopen aec_in file from %s to %s"},
                        {&aec_out_dump_, old_out, new_out, "reopen aec_out file from %s to %s"}};
  // Both files are closed before either is renamed, since some platforms refuse to rename an open
  // file.
  for (const Move& m : moves) {
    if (m.dump->IsOpen()) m.dump->Close();
  }
  for (const Move& m : moves) {
    // A file that does not exist is left out, and its dump stays closed.
    FILE* probe = std::fopen(m.from.c_str(), "rb");
    if (probe == nullptr) continue;
    std::fclose(probe);
    if (std::rename(m.from.c_str(), m.to.c_str()) != 0) {
      RZ_LOGW(kTag, "rename %s to %s failed", m.from.c_str(), m.to.c_str());
      continue;
    }
    // Appending keeps what was recorded before the move; "wb" would empty the file.
    if (m.dump->Open(m.to, "ab") == 0) RZ_LOGI(kTag, m.message, m.from.c_str(), m.to.c_str());
  }
}

int AecEngHandler::Release() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = kAecStopRequested;
  }
  { std::lock_guard<std::mutex> lock(input_mutex_); }
  room_cv_.notify_all();
  // The worker may be inside fe_process, so it has to end before the front end is freed. Pairs
  // still queued are then discarded unprocessed.
  if (worker_.joinable()) worker_.join();
  fe_uninit(&fe_);
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    input_queue_.clear();
  }
  if (aec_in_dump_.IsOpen()) aec_in_dump_.Close();
  if (aec_out_dump_.IsOpen()) aec_out_dump_.Close();
  return kAecOk;
}

int AecEngHandler::InputQueueSize() {
  std::lock_guard<std::mutex> lock(input_mutex_);
  return static_cast<int>(input_queue_.size());
}

int AecEngHandler::SetParam(int value) {
  if (fe_ == nullptr) return kAecNoEngine;
  return fe_set_param(fe_, value);
}

// Runs one pair through the front end and leaves the results in out1_, out2_ and
// stereo_interleave_ for Run to queue. pair->ref must not be null. The time counters grow by the
// microseconds spent.
bool AecEngHandler::ProcessPair(Pair* pair, int* processed, int64_t* fe_us, int64_t* in_us,
                                int64_t* out_us) {
  if (aec_in_dump_.IsOpen()) {
    const int64_t t = GetTimeUs();
    Interleave(pair->mic.get(), pair->ref.get(), frame_bytes_, in_interleave_.data());
    aec_in_dump_.Write(in_interleave_.data(), in_interleave_.size());
    *in_us += Since(t);
  }
  int out_bytes = 0;
  const int64_t t = GetTimeUs();
  const int r = fe_process(fe_, pair->mic.get(), pair->ref.get(), frame_bytes_, out1_.data(),
                           out2_.data(), &out_bytes);
  *fe_us += Since(t);
  ++*processed;
  if (*processed % 100 == 0) {
    RZ_LOGV(kTag,
            "fe_process count:%d(%dsec), frame_size_bytes:%d, out_bytes:%d, "
            "stereo_out_bytes:%d.",
            *processed, *processed / 100, frame_bytes_, out_bytes, 2 * out_bytes);
  }
  // The output size alone decides; the front end's result code is only logged. The rings and the
  // interleaving count on full frames.
  if (out_bytes != frame_bytes_) {
    RZ_LOGE(kTag, "Error! input %d bytes and output %d bytes! The result of fe:%d!", frame_bytes_,
            out_bytes, r);
    return false;
  }
  // Needed even without a dump, because Run pushes this buffer to the stereo ring.
  Interleave(out1_.data(), out2_.data(), out_bytes, stereo_interleave_.data());
  if (aec_out_dump_.IsOpen()) {
    const int64_t t2 = GetTimeUs();
    aec_out_dump_.Write(stereo_interleave_.data(), 2 * static_cast<size_t>(out_bytes));
    *out_us += Since(t2);
  }
  return true;
}

void AecEngHandler::Run() {
  platform::SetCurrentThreadOsName(kThreadName);
  int processed = 0, consumed = 0;
  int64_t fe_us = 0, cb_us = 0, in_us = 0, out_us = 0, total_us = 0;
  int32_t state = kAecRunning;
  for (;;) {
    state = State();
    // The queue is left untouched, so waiting pairs are processed after Resume.
    if (state == kAecPaused) {
      RZ_LOGW(kTag, "aec engine paused, wait ...");
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseSleepMs));
      continue;
    }
    if (state != kAecRunning) break;
    Pair pair;
    bool have = false;
    int64_t start = 0;
    {
      // The lock covers only taking the pair out, so pushers are not held up while the front end
      // works.
      std::lock_guard<std::mutex> lock(input_mutex_);
      if (!input_queue_.empty()) {
        start = GetTimeUs();
        pair = std::move(input_queue_.front());
        input_queue_.pop_front();
        have = true;
      }
    }
    if (have) room_cv_.notify_all();
    if (have) {
      int a = 0, l = 0;
      if (pair.ref != nullptr) {
        if (!ProcessPair(&pair, &processed, &fe_us, &in_us, &out_us)) {
          // The front end's output no longer matches the frames: stop for
          // good and say so; PushFrame reports it from now on.
          std::lock_guard<std::mutex> lock(state_mutex_);
          state_ = kAecStopped;
          RZ_LOGE(kTag, "aec engine stopped after %d frames; no more audio is processed",
                  processed);
          return;
        }
        // The outputs are stored before any callback runs, so a callback can fetch its slot at
        // once. The first output goes to the vad ring, the second to the asr ring.
        a = vad_queue_.Push(out1_.data());
        l = asr_queue_.Push(out2_.data());
        const int s = stereo_queue_.Push(stereo_interleave_.data());
        if (stereo_ready_ != nullptr) stereo_ready_(s, user_);
      } else {
        // Without a reference both rings get the microphone frame unchanged, and there is no
        // stereo frame or stereo callback.
        a = vad_queue_.Push(pair.mic.get());
        l = asr_queue_.Push(pair.mic.get());
      }
      pair.mic.reset();
      pair.ref.reset();
      const int64_t t = GetTimeUs();
      // Callbacks run here with no lock held, and a slow one delays the next pair. They must not
      // call Release, which would make this thread join itself.
      if (vad_ready_ != nullptr) vad_ready_(a, user_);
      if (asr_ready_ != nullptr) asr_ready_(l, user_);
      cb_us += Since(t);
      ++consumed;
      total_us += Since(start);
      if (consumed % 200 == 0) {
        // Each pair counts as 10 ms, or 10000 microseconds, so an average of 2500 per pair shows
        // as 0.250. The 1.0 avoids dividing by zero when no pair had a reference.
        const double fe_den = processed > 0 ? processed * 10000.0 : 1.0;
        const double den = consumed * 10000.0;
        RZ_LOGI(kTag,
                "fe_process count:%d(%dsec), consume count:%d. fe rtf:%.3f, aec_cb rtf:%.3f, "
                "IO fstream rtf:%.3f/%.3f,total rtf:%.3f.",
                processed, processed / 100, consumed, fe_us / fe_den, cb_us / den, in_us / den,
                out_us / den, total_us / den);
      }
    }
    const size_t waiting = static_cast<size_t>(InputQueueSize());
    // Sleeps only when the queue is empty; a backlog is worked off without pauses.
    if (waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
    } else if (waiting > kBacklogWarning) {
      RZ_LOGW(kTag,
              "Too much data(input_queue:%zu) to process, hardware performance may be "
              "insufficient!!!",
              waiting);
    }
  }
  if (state == kAecStopRequested) {
    RZ_LOGI(kTag, "aec engine stop, skip looper.");
  } else {
    RZ_LOGE(kTag, "Error AECEngineState not support");
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  // From here on PushFrame refuses frames until Init starts a new worker.
  state_ = kAecStopped;
}

}  // namespace redezur
