// The recognising side of the service: one step per block of audio, the
// results into the status machine, and the keyword audio cut out of the
// cache for the listener.
#include <algorithm>
#include <cstdlib>

#include "common/engine_core/kws/kws_impl.h"
#include "platform/thread_name.h"
#include "runtime/log/log_macros.h"
#include "runtime/log/log_stamp.h"
#include "runtime/util/time_utils.h"

namespace voredurera {

namespace {
constexpr const char* kTag = "KwsImpl";
constexpr const char* kProcessTag = "KwsImpl, Process";
constexpr const char* kManagerTag = "KwsImpl, Manager";
// One read asks for 640 bytes, which is 320 samples or 20 ms at kBytesPerMs.
constexpr int32_t kReadBytes = 640;
constexpr int kProcessIdleUs = 5000;
// 16-bit mono at 16 kHz.
constexpr double kBytesPerMs = 32.0;

// SetKeyword and SetTag store the texts inside the record, so it stays usable after HandleResults
// gives the recognizer's array back.
void CopyResult(const deradudo::KwsResult& in, KwsRecord* out) {
  out->pam_maxam = in.pam_maxam;
  out->confidence = in.confidence;
  out->threshold1 = in.threshold1;
  out->cc_threshold = in.cc_threshold;
  out->threshold1_transmit = in.threshold1_transmit;
  out->threshold2_transmit = in.threshold2_transmit;
  out->transmit_level = in.transmit_level;
  out->start_time = in.start_time;
  out->end_time = in.end_time;
  out->tail_speech_begin = in.tail_speech_begin;
  out->type = in.type;
  out->credibility = in.credibility;
  out->low_threshold_used = in.low_threshold_used;
  out->SetKeyword(in.keyword);
  out->SetTag(in.tag);
}
}  // namespace

// Takes one block through the recognizer in a fixed order: push, advance, fetch. Either failure
// returns before results are fetched, so the status machine does not see that block.
int KwsImpl::RecognizeStep(const uint8_t* data, int32_t length) {
  timer_.FrameBegin();
  deradudo::PimKwsAudioBlock block;
  block.data = data;
  block.length = length;
  block.format = run_.audio_format;
  if (recognizer_->PushAudio(block) != 0) {
    RZ_LOGE(kTag, "%s put speech [failed]", name_.c_str());
    return kKwsRecognizerFailure;
  }
  if (recognizer_->Advance() != 0) {
    RZ_LOGE(kTag, "%s advance [failed]", name_.c_str());
    return kKwsRecognizerFailure;
  }
  deradudo::KwsResult* results = nullptr;
  int32_t count = 0;
  recognizer_->GetResults(&results, &count);
  HandleResults(results, count);
  timer_.AddAudioMs(length / kBytesPerMs);
  timer_.FrameEnd(kTag);
  return kKwsOk;
}

// Steps the status machine even when there are no results, with a count of 0. The results are
// freed only after they are copied, and the audio is cut after ProcessResults because the cut
// depends on the status and frames it leaves behind.
void KwsImpl::HandleResults(deradudo::KwsResult* results, int32_t count) {
  if (results == nullptr) count = 0;
  // The array grows but does not shrink here: after three results and then one, entries 1 and 2
  // are stale, so count and not the size says what is valid.
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) CopyResult(results[i], &records_[static_cast<size_t>(i)]);
  status_.ProcessResults(records_.data(), count);
  if (count > 0 && callback_status_ == kCallbackIdle && status_.status() >= kKeywordSpotted) Poke();
  if (results == nullptr) return;
  recognizer_->FreeResults(&results, &count);
  PushBackAudioFrames();
  CollectFeatures();
}

// Cuts the keyword audio piece by piece as its range grows. With keyword frames 100 to 150,
// extensions of 10 and 5 and nothing packed before, the range is [90, 155); if the end later moves
// to 160, only [155, 165) is added.
void KwsImpl::PushBackAudioFrames() {
  if (cache_ == nullptr || status_.status() <= kKeywordIdle) return;
  const KeywordFrames frames = status_.frames();
  const int32_t base = run_.audio_list_base_index;
  const int32_t from =
      std::max(last_packed_end_frame_, frames.start_frame - run_.front_extend_frames);
  // Stored even when nothing is copied below, so a start frame that later moves back does not
  // reopen earlier frames.
  last_packed_end_frame_ = from;
  // The cache may not hold the whole tail yet. If only 152 frames past the base have been added
  // and 155 are wanted, the cut stops at 152 and a later call can add the rest.
  const int32_t to =
      std::min(cache_->FramesAdded() - base, frames.end_frame + run_.tail_extend_frames);
  if (from >= to) return;
  RZ_LOGI(kManagerTag, "%s max conf frame=%d, viterbi frame=%d", name_.c_str(),
          frames.max_confidence_frame, frames.viterbi_end_frame);
  RZ_LOGI(kManagerTag, "%s push back audio frames [%d, %d)", name_.c_str(), from, to);
  double sum = 0.0;
  buffers_.WithData([&](KwsCallbackBuffers::Raw& raw, KwsCallbackBuffers::Features&) {
    cache_->ForEachFrame([&](const SdkCommon& frame) {
      // Cache indices include the base while from and to do not, so it is taken off before
      // comparing.
      const int32_t index = frame.index - base;
      if (index < from || index >= to || frame.samples == nullptr) return;
      raw.samples.insert(raw.samples.end(), frame.samples, frame.samples + frame.sample_count);
      output_wav_.WriteSamples(frame.samples, frame.sample_count);
      // Widened before abs, since the magnitude of -32768 does not fit in 16 bits.
      for (int32_t i = 0; i < frame.sample_count; ++i) sum += std::abs(int32_t{frame.samples[i]});
    });
  });
  amplitude_sum_ = static_cast<float>(amplitude_sum_ + sum);
  last_packed_end_frame_ = to;
  RZ_LOGI(kManagerTag, "%s update last packed end frame to %d", name_.c_str(), to);
}

// Appends to the values already collected and overwrites dim; 3 rows of dim 40 add 120 floats. A
// window without usable rows is still handed back to the recognizer.
void KwsImpl::CollectFeatures() {
  if (run_.encoder_type != kDataEncoderFeat) return;
  deradudo::PimKwsFeatureWindow* window = nullptr;
  recognizer_->GetFeatures(&window);
  if (window == nullptr) return;
  if (window->num_rows >= 1 && window->rows != nullptr && window->dim > 0) {
    RZ_LOGI(kTag, "get feature num: %d, dim: %d", window->num_rows, window->dim);
    const size_t floats = static_cast<size_t>(window->num_rows) * static_cast<size_t>(window->dim);
    buffers_.WithData([&](KwsCallbackBuffers::Raw&, KwsCallbackBuffers::Features& features) {
      features.dim = window->dim;
      features.values.insert(features.values.end(), window->rows, window->rows + floats);
    });
    feature_dump_.WriteFloats(window->rows, static_cast<int>(floats));
  }
  recognizer_->FreeFeatures(&window);
}

// Reads and recognizes blocks until it is told to stop and the queue is empty, so audio still
// queued at the stop is processed first. A failed step does not end the loop.
void KwsImpl::ProcessThreadMain() {
  redezur::platform::SetCurrentThreadOsName("kws_process");
  const uint64_t tid = redezur::GetThreadId();
  process_tid_ = tid;
  RZ_LOGD(kProcessTag, "[Key Thread] (ProcessThread) begin ...");
  RZ_LOGI(kProcessTag, "%s process thread[%llu] started", name_.c_str(),
          static_cast<unsigned long long>(tid));
  int32_t block = 0;
  int32_t offset = 0;
  uint64_t seen = 0;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(wake_mutex_);
      // Noted before the read, so a poke that arrives after an empty read but before the sleep
      // still differs from seen and is not lost.
      seen = queue_pokes_;
    }
    const int32_t got = queue_.Read(process_buffer_.data(), kReadBytes, &block, &offset, true);
    if (got > 0) {
      RecognizeStep(process_buffer_.data(), got);
      continue;
    }
    // Woken early by new audio; the period bounds the wait all the same.
    if (SleepUnless(process_stop_, kProcessIdleUs, &seen, &queue_wake_, &queue_pokes_) &&
        queue_.NumBytes() == 0) {
      break;
    }
  }
  RZ_LOGI(kProcessTag, "%s process thread[%llu] finished", name_.c_str(),
          static_cast<unsigned long long>(tid));
  process_tid_ = 0;
  RZ_LOGD(kProcessTag, "[Key Thread] (ProcessThread) done");
}

}  // namespace voredurera
