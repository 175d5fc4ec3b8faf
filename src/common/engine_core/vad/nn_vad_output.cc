// The buffered interface: kept audio, pieces handed out by the detection
// events, and the result records built from them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/vad/nn_vad.h"
#include "runtime/log/log_macros.h"

namespace deradudo {

// Switches to buffered mode, in which detection events fill pieces. The final flag is kept for the
// next result call, so an empty call with final set can close the stream. Every path returns true.
bool NNVad::SetData2(const int16_t* samples, int32_t bytes, bool final) {
  buffered_ = true;
  final_ = final;
  if (bytes > 0 && samples != nullptr) {
    if (front_end_->SampleRate() != opts_.sample_frequency) {
      DERADUDO_LOG_FROM("Error", "SetData2")
          << Prefix() << "mismatch sample rate setting: vad = " << opts_.sample_frequency
          << ", feature of VAD is" << front_end_->SampleRate();
    }
    int32_t quantization = 0;
    if (opts_.sample_frequency == 8000) {
      quantization = 1;
    } else if (opts_.sample_frequency == 16000) {
      quantization = 2;
    } else {
      DERADUDO_LOG_FROM("Error", "SetData2") << Prefix() << "unsupported data\n";
      return true;
    }
    // Leaving before both the front end and audio_ are fed keeps frame numbers and kept samples
    // aligned.
    if (DropsInput()) return true;
    front_end_->PushAudio(samples, bytes, quantization);
    if (opts_.new_api_mode) {
      // Two bytes per sample: 320 bytes add 160 samples. They are copied, as pieces are cut from
      // them in later calls.
      const int32_t n = bytes / 2;
      audio_.insert(audio_.end(), samples, samples + n);
      if (opts_.snr_mode != 0) snr_audio_.insert(snr_audio_.end(), samples, samples + n);
    }
  }
  return true;
}

bool NNVad::SetDataWithParams(const PimVadDataParams* params) {
  if (params == nullptr) return false;
  last_params_ = *params;
  // The prior holds for all frames scored until another call replaces it, and DecideFrame needs it
  // above fe_prior_prob to report speech.
  frame_prior_ = params->prior;
  return SetData2(params->samples, params->bytes, params->final != 0);
}

void NNVad::DropToFrame(int32_t f) {
  if (!buffered_) return;
  // The clamp keeps a negative shift from becoming a huge unsigned count.
  const size_t s = static_cast<size_t>(std::max(front_end_->NumSamplePerFrameShift(), 0));
  while (frames_out_ < f) {
    // A frame whose audio never arrived still counts, so frame numbers and
    // the buffer front stay in step.
    const size_t n = std::min(s, audio_.size());
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
    ++frames_out_;
  }
}

// Moves the audio of k frames from frame a into the current piece. Earlier frames are dropped
// first, so the buffer front belongs to frame a.
void NNVad::HandOut(int32_t a, int32_t k, bool new_piece, bool end, bool final) {
  if (!buffered_) return;
  DropToFrame(a);
  const int64_t s = front_end_->NumSamplePerFrameShift();
  const int64_t w = front_end_->NumSamplePerFrameWindow();
  // An end also covers the part of the analysis window beyond the shift. With a shift of 80 and a
  // window of 200 samples, one end frame needs 200 but takes 80, and the other 120 are padding. A
  // final end takes everything left instead.
  const int64_t need = k * s + (end ? std::max<int64_t>(w - s, 0) : 0);
  const int64_t avail = static_cast<int64_t>(audio_.size());
  int64_t want = final ? std::max(avail, need) : need;
  int64_t take = final ? std::max(avail, need) : k * s;
  if (avail < want) {
    DERADUDO_LOG_FROM("Warning", "PopDataToOutputBuf")
        << Prefix() << "error in calling pop_data_buf";
  }
  // RunResult empties the list, so speech running on from an earlier call opens a piece here
  // without a start mark.
  if (pieces_.empty() || new_piece) {
    Piece p;
    p.start = p.end = a * frame_ms_;
    pieces_.push_back(std::move(p));
  }
  Piece& piece = pieces_.back();
  if (piece.end != a * frame_ms_) {
    DERADUDO_LOG_FROM("Warning", "PopDataToOutputBuf")
        << Prefix() << "something wrong with the VAD algorithm";
  }
  if (avail < take) {
    DERADUDO_LOG_FROM("Warning", "PopDataToOutputBuf")
        << Prefix() << "VAD data_to_pop is bigger than data_buf_.size()!!!\n";
    DERADUDO_LOG_FROM("Warning", "PopDataToOutputBuf")
        << Prefix() << "data_to_pop=" << take << " data_buf_.size()=" << avail << "\n";
    // Both counts shrink together, so a short buffer yields a short piece without padding.
    take = avail;
    want = avail;
  }
  const auto take_end = audio_.begin() + static_cast<std::ptrdiff_t>(take);
  piece.audio.insert(piece.audio.end(), audio_.begin(), take_end);
  // Erasing first makes front() the sample just after the piece. The padding is not consumed and
  // stays available to later frames.
  audio_.erase(audio_.begin(), take_end);
  // Padding repeats the next sample; with nothing left it is silence.
  const int16_t pad = audio_.empty() ? 0 : audio_.front();
  piece.audio.insert(piece.audio.end(), static_cast<size_t>(want - take), pad);
  piece.tag = last_params_.tag;
  // Checked again after the move: a misplaced end is told at both steps.
  if (piece.end != a * frame_ms_) {
    DERADUDO_LOG_FROM("Warning", "PopDataToOutputBuf")
        << Prefix() << "something wrong with the VAD algorithm";
  }
  // The count moves by k whatever number of samples was taken, because it follows frame numbers.
  frames_out_ += k;
  piece.end = (a + k) * frame_ms_;
  if (new_piece) piece.has_start = true;
  if (end) piece.has_end = true;
}

// Pieces of the previous result are discarded, so fetch each result before asking for the next.
void NNVad::RunResult() {
  buffered_ = true;
  pieces_.clear();
  ScorePass(final_);
}

PimVadSegment* NNVad::CopySegments(bool result_form, int32_t* count) {
  *count = static_cast<int32_t>(pieces_.size());
  if (pieces_.empty()) return nullptr;
  auto* segs = new PimVadSegment[pieces_.size()];
  // Two bytes per sample over 1000 ms: 16000 / 500 = 32 bytes per ms, and 8000 gives 16.
  const int32_t bytes_per_ms = opts_.sample_frequency / 500;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    PimVadSegment& s = segs[i];
    s.start = p.start;
    s.end = p.end;
    s.has_start = p.has_start ? 1 : 0;
    s.has_end = p.has_end ? 1 : 0;
    s.extra = result_form ? static_cast<int16_t>(cut_ ? 1 : 0) : p.tag;
    // An end placed before the start (time extension) gives a negative span,
    // which as an unsigned count takes the whole audio.
    const uint32_t span = static_cast<uint32_t>((p.end - p.start) * bytes_per_ms);
    const uint32_t have = static_cast<uint32_t>(p.audio.size() * 2) & ~1u;
    // The time span normally leaves out the end padding: 30 ms at 8000 Hz is 480 bytes, even when
    // the piece holds 360 samples, or 720 bytes.
    s.length = static_cast<int32_t>(std::min(span, have));
    const size_t elements = result_form ? static_cast<size_t>(s.length) / 2 : p.audio.size();
    // At least one element is allocated, so data is non-null even for length 0. The caller
    // receives ownership.
    s.data = new int16_t[std::max<size_t>(elements, 1)];
    if (s.length > 0) std::memcpy(s.data, p.audio.data(), static_cast<size_t>(s.length));
    if (result_form && opts_.vad_debug) {
      if (s.has_start) RZ_LOGD("NNVad", "%s : start: %d", id_.c_str(), s.start);
      if (s.has_end) RZ_LOGD("NNVad", "%s : end: %d", id_.c_str(), s.end);
    }
  }
  return segs;
}

// Records are cleared once copied, so each is delivered a single time. Null with count 0 means the
// option is off or nothing was scored.
PimVadFrameProb* NNVad::TakeFrameProbs(int32_t* count) {
  *count = 0;
  if (!opts_.output_frame_probs || frame_probs_.empty()) return nullptr;
  auto* probs = new PimVadFrameProb[frame_probs_.size()];
  for (size_t i = 0; i < frame_probs_.size(); ++i) {
    const FrameProbRecord& r = frame_probs_[i];
    probs[i] = {r.noise_score, r.log_speech, r.speech_prob, r.frame, r.frame * frame_ms_};
  }
  *count = static_cast<int32_t>(frame_probs_.size());
  frame_probs_.clear();
  return probs;
}

PimVadResult* NNVad::GetResult() {
  // Cleared before detection, so extra reports a length cut from this pass alone, the same value
  // on every segment.
  cut_ = false;
  RunResult();
  auto* result = new PimVadResult{};
  result->segments = CopySegments(true, &result->segment_count);
  result->snr = new PimVadSnrInfo{0.0f, 0.0f, 0.0f};
  result->frame_probs = TakeFrameProbs(&result->frame_prob_count);
  return result;
}

// Here extra carries the tag of the input parameters, and cut_ is left untouched.
PimVadSegmentResult* NNVad::GetSegmentResult() {
  RunResult();
  auto* result = new PimVadSegmentResult{};
  result->segments = CopySegments(false, &result->segment_count);
  result->frame_probs = TakeFrameProbs(&result->frame_prob_count);
  return result;
}

}  // namespace deradudo
