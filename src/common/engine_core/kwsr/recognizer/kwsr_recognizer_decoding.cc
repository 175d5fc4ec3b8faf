// The per-utterance half of the keyword recognizer: decoding passes, the
// confidence pass, the end of an utterance and the feature window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"

namespace deradudo {

namespace {

// A steady clock is not moved by changes to the system time. Its starting point is arbitrary, so
// only the difference between two readings means anything.
double NowMs() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// LoadGrammar adds sets only once a front end exists, so a list that is not empty also guarantees
// front_end_ here. Unloaded sets stay in the list, so the result can be Ok although no decoder is
// started.
int32_t KwsrRecognizer::BeginUtterance() {
  if (decoder_sets_.empty()) return kKwsrRecNoDecoder;
  front_end_->Reset();
  for (auto& set : decoder_sets_) {
    if (Usable(*set)) set->decoder->BeginUtterance();
  }
  frames_fed_ = 0;
  if (opts_.kws_mode) ClearResults();
  keyword_accepted_ = false;
  decoding_ms_ = 0.0;
  if (window_) window_->Clear();
  return kKwsrRecOk;
}

// Only hands the samples to the front end; decoding waits for Advance. The length is passed on in
// bytes, although the data is treated as 16-bit samples.
int32_t KwsrRecognizer::PushAudio(const void* data, int32_t bytes, int32_t quantization) {
  if (front_end_) front_end_->PushAudio(static_cast<const int16_t*>(data), bytes, quantization);
  return kKwsrRecOk;
}

int32_t KwsrRecognizer::Advance() { return AdvanceDecoding(false); }

// Must run before the block is decoded: the number of its first frame is the decoder's current
// count plus one. With 40 frames decoded, the new ones are recorded from 41.
void KwsrRecognizer::RecordWindow(int32_t n) {
  if (!window_ || decoder_sets_.empty() || !decoder_sets_[0]->decoder) return;
  const int32_t base = decoder_sets_[0]->decoder->NumFramesDecoded() + 1;
  window_->Record(feature_block_, n, base);
}

// Decodes what the front end has ready, in blocks. A normal call waits for a full input batch and
// leaves the remainder for later; a final call goes on until no frame is left. In kws_mode the
// earlier results are deleted first, so callers must read them before the next call.
int32_t KwsrRecognizer::AdvanceDecoding(bool final) {
  const double start = NowMs();
  if (opts_.kws_mode) ClearResults();
  if (front_end_ && scorer_) {
    const uint64_t batch = static_cast<uint64_t>(opts_.input_batch_size);
    while (front_end_->NumFramesReady() != 0 && (final || front_end_->NumFramesReady() >= batch)) {
      front_end_->PeekFeatures(batch, feature_block_);
      // Peeking may return more frames than are consumed. With 30 columns and an output batch of
      // 20, n is 20, and the last 10 frames are seen again in the next block.
      const int32_t n = static_cast<int32_t>(std::min<uint64_t>(
          feature_block_.Cols(), static_cast<uint64_t>(opts_.output_batch_size)));
      // Without progress the ready count would not fall and the loop would not end.
      if (n <= 0) break;
      RecordWindow(n);
      front_end_->SkipFeatures(static_cast<uint64_t>(n));
      scorer_->SetFeatures(static_cast<int32_t>(frames_fed_), feature_block_);
      frames_fed_ += n;
      for (auto& set : decoder_sets_) {
        if (!Usable(*set)) continue;
        set->decoder->Decode(&feature_block_, n, opts_.kws_mode ? &set->detections : nullptr);
      }
    }
  }
  CalculateConfidence();
  decoding_ms_ += NowMs() - start;
  return kKwsrRecOk;
}

// Asks every usable decoder for detections once more and then scores them. The pass in
// AdvanceDecoding may have scored some already; the handled counter keeps those from being listed
// twice.
int32_t KwsrRecognizer::DetectKeyword() {
  for (auto& set : decoder_sets_) {
    if (Usable(*set)) set->decoder->DetectKeyword(&set->detections, true);
  }
  CalculateConfidence();
  return kKwsrRecOk;
}

// Lists a result for the caller and for its set, both as pointers to the same object. The offset
// moves the end time and the start of the tail speech by the same amount, so the gap between them
// is kept. keyword_accepted_ follows the latest result passed in.
void KwsrRecognizer::Accept(DecoderSet* set, KeywordResult* r, bool with_offset, bool accepted) {
  if (with_offset) {
    const float offset = set->decoder->GetKeywordEndtimeOffset(r->keyword_index);
    r->end_time += offset;
    r->tail_speech_begin += offset;
  }
  accepted_.push_back(r);
  set->scored.push_back(r);
  keyword_accepted_ = accepted;
}

// Scores the detections added since the last pass and lists those that qualify. Each set's handled
// index marks where the new ones begin, which allows repeated calls within one utterance.
void KwsrRecognizer::CalculateConfidence() {
  if (!opts_.kws_mode) return;
  for (auto& owned : decoder_sets_) {
    DecoderSet* set = owned.get();
    if (!Usable(*set)) continue;
    if (set->options->debug_mode && !set->scored.empty()) {
      for (KeywordResult* r : set->scored) {
        DERADUDO_LOG_FROM("Information", "CalculateConfidence") << set->tag << " dump log :";
        r->Print(std::cerr);
      }
    }
    // The list may have become shorter than the index; the clamp keeps the iterator below from
    // starting past the end.
    if (set->handled > set->detections.size()) set->handled = set->detections.size();
    auto it = std::next(set->detections.begin(), static_cast<std::ptrdiff_t>(set->handled));
    for (; it != set->detections.end(); ++it) {
      KeywordResult* r = *it;
      r->lm_tag = set->tag;
      // These words are accepted with the times and credibility they came with: no offset is added
      // and no model is looked up.
      if (r->selfdefine_no_cc) {
        DERADUDO_LOG_FROM("Warning", "CalculateConfidence") << "selfdefine word without cc network";
        Accept(set, r, false, true);
        continue;
      }
      ConfidenceClassifierModel* model = nullptr;
      if (cc_models_) {
        model = r->cc_name.empty() ? cc_models_->FindWordIndependentModel()
                                   : cc_models_->Find(r->cc_name);
      }
      if (opts_.decoder_type == "wfst") {
        if (!opts_.use_cc) {
          r->cc_confidence = r->pam_maxam;
          Accept(set, r, true, true);
        } else if (model == nullptr) {
          r->cc_confidence = 100.0f;
          Accept(set, r, true, true);
        } else {
          const std::string key = r->cc_name;
          // Classifiers are made on first use and kept by name. The word-independent model is
          // stored under the empty name.
          auto found = classifiers_.find(key);
          if (found == classifiers_.end()) {
            found = classifiers_
                        .emplace(key, std::make_unique<ConfidenceClassifier>(model->network(),
                                                                             model->type()))
                        .first;
          }
          found->second->Classify(r);
          // Example with cc_threshold 60, high_threshold 80 and threshold2_transmit 40: 85 is
          // accepted as it is, 70 is accepted and its credibility goes from 0 to 1, 50 is listed
          // with credibility 2 but not accepted, and 30 is not listed.
          if (r->cc_confidence >= r->cc_threshold) {
            if (r->cc_confidence < r->high_threshold && r->credibility == 0) r->credibility = 1;
            Accept(set, r, true, true);
          } else if (r->cc_confidence >= r->threshold2_transmit) {
            r->credibility = 2;
            Accept(set, r, true, false);
          }
          // Otherwise rejected: it stays in the detections, unlisted.
        }
      } else {
        // For the other decoder types the confidence already in the result is used; it sets only
        // the credibility, and no detection is rejected here.
        r->credibility = r->cc_confidence < r->high_threshold ? 1 : 0;
        Accept(set, r, true, true);
      }
    }
    set->handled = set->detections.size();
    if (opts_.dump_feat_mode) {
      // The score statistics are the host's to read in the log, not on its stdout.
      for (KeywordResult* r : set->scored) {
        std::ostringstream stats;
        r->PrintScoreStats(stats);
        DERADUDO_LOG_FROM("Information", "CalculateConfidence") << stats.str();
      }
    }
    if (opts_.debug_mode) {
      for (KeywordResult* r : set->scored) r->Print(std::cerr);
    }
  }
}

// The order matters: the input is closed, the remaining frames are decoded, the decoders are
// finalized, and only then is the last detection made. The results stay available afterwards,
// until the next utterance or pass clears them.
int32_t KwsrRecognizer::EndUtterance() {
  if (front_end_) front_end_->InputFinished();
  AdvanceDecoding(true);
  for (auto& set : decoder_sets_) {
    if (Usable(*set)) set->decoder->FinalizeDecoding();
  }
  DetectKeyword();
  DecoderSet* first = nullptr;
  for (auto& set : decoder_sets_) {
    if (Usable(*set)) {
      first = set.get();
      break;
    }
  }
  if (first == nullptr) {
    DERADUDO_LOG_FROM("Warning", "EndUtterance")
        << "kws: dcd_cnt not match decoder set: " << decoder_sets_.size() << " vs "
        << decoder_sets_.size();
    return kKwsrRecNoDecoder;
  }
  // An utterance in which nothing was decoded counts as no time at all.
  const int32_t decoded = first->decoder->NumFramesDecoded();
  // 100 decoded frames at a shift of 10 ms count as 1000 ms. The first usable set stands for all,
  // since every usable set is given the same blocks.
  const double utterance_ms =
      decoded > 0 ? static_cast<double>(decoded) * static_cast<double>(front_end_->FrameShiftInMs())
                  : 0.0;
  total_utterance_ms_ += utterance_ms;
  for (auto& set : decoder_sets_) {
    if (!Usable(*set)) continue;
    set->decoder->EndUtterance();
    if (set->decoder->GetStatus() == 2 && keyword_accepted_) set->decoder->ResetScoreTracking();
  }
  if (scorer_) scorer_->EndUtterance();
  // Decoding time divided by audio time: 300 ms spent on 3000 ms logs 0.1. Only the time inside
  // AdvanceDecoding is counted, and zero audio logs 0 to avoid a division by zero.
  DERADUDO_LOG_FROM("Debug", "EndUtterance")
      << "RTF:" << (utterance_ms > 0.0 ? decoding_ms_ / utterance_ms : 0.0);
  return kKwsrRecOk;
}

void KwsrRecognizer::ClearResults() {
  for (auto& set : decoder_sets_) set->ClearDetections();
  accepted_.clear();
}

// Without a window the output buffer is left untouched.
void KwsrRecognizer::CopyFeatureWindow(float* out, int64_t out_floats, int32_t a, int32_t b) const {
  if (window_) window_->Copy(out, out_floats, a, b);
}

// Stacked frames overlap, so only the last s rows of each frame are new. With 40 mel bins, 280
// values per frame and a 0.03 s shift, s is 3 and a block is 120 values. Ten frames that do not
// continue earlier ones pack into 280 + 9 * 120 = 1360 values, reported as 11 frames of 120.
void KwsrRecognizer::GetFeatureFrames(float* buffer, int32_t* dim, int32_t* frames,
                                      bool continuation) const {
  if (buffer == nullptr || dim == nullptr || frames == nullptr || !front_end_) return;
  const int32_t m = front_end_->NumMelBins();
  const int32_t d = *dim;
  const int32_t f = *frames;
  if (m <= 0 || d <= 0 || f <= 0) return;
  int32_t r = d / m;
  if (r % 2 == 0) ++r;
  const int32_t s = static_cast<int32_t>(std::lround(FrameShift() * 100.0f));
  // A shift of no rows, or more rows than a frame has, cannot be packed.
  if (s <= 0 || static_cast<int64_t>(s) * m > d) return;
  const int64_t block = static_cast<int64_t>(s) * m;
  int64_t write;
  if (continuation) {
    // In a continuation the first frame's older rows were already delivered, so only its newest
    // block is kept, moved to the front.
    std::memmove(buffer, buffer + (d - block), sizeof(float) * static_cast<size_t>(block));
    write = block;
  } else {
    write = d;  // the whole first frame stays where it is
  }
  for (int32_t i = 1; i < f; ++i) {
    const float* tail = buffer + static_cast<int64_t>(i) * d + (d - block);
    // Packing happens in place. The write position stays at or before the source and never reaches
    // a later frame's tail, but the two ranges can overlap, hence memmove.
    std::memmove(buffer + write, tail, sizeof(float) * static_cast<size_t>(block));
    write += block;
  }
  *dim = static_cast<int32_t>(block);
  if (!continuation) {
    // With an even row count the first frame holds one row less than R:
    // never report more frames than were packed.
    *frames = static_cast<int32_t>(std::min<int64_t>(((f - 1) * s + r) / s, write / block));
  }
}

}  // namespace deradudo
