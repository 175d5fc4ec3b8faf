// Frame scoring: the network over blocks of feature frames, posteriors, and
// one speech/silence decision per frame for the state machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "aec/nn/nn_model.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_codes.h"
#include "runtime/log/log_macros.h"

namespace deradudo {
namespace {

// Fast base-2 exponential (the classic rational approximation), applied to
// v x log2(e). Decisions near a threshold depend on it, so it is kept exact.
float FastExp(float v) {
  // The factor is log2(e), which turns e^v into 2^y.
  const float y = v * 1.442695040f;
  // The cast below truncates toward zero, so negative values need 1 added to get a positive
  // fraction: -1.25 gives -0.25 + 1 = 0.75.
  const float offset = y < 0.0f ? 1.0f : 0.0f;
  // -126 is the lowest exponent of a normal float; without the clamp a very negative input would
  // produce a meaningless bit pattern.
  const float w = y < -126.0f ? -126.0f : y;
  const float z = w - static_cast<float>(static_cast<int32_t>(w)) + offset;
  // The result is computed as the bits of a float: scaling by 2^23 puts the whole part into the
  // exponent field and the corrected fraction into the mantissa.
  const uint32_t bits =
      static_cast<uint32_t>(static_cast<float>(1 << 23) *
                            (w + 121.2740575f + 27.7280233f / (4.84252568f - z) - 1.49012907f * z));
  float out;
  std::memcpy(&out, &bits, sizeof(out));
  return out;
}

}  // namespace

// Returns 0 even when the network cannot be built; net_ then stays null and ScoreBlock counts the
// frames as silence. Callbacks and id are reset here, so they must be set afterwards.
int32_t NNVad::InitNet(const redezur::aec::nn_model* net, int32_t frame_ms) {
  ReleaseNet();
  frame_ms_ = frame_ms;
  // The network runs on up to m frames at a time, the block it is handed
  // comes from a window of n >= m frames; other settings would read past
  // the block.
  if (opts_.decoding_block_size < 1) {
    DERADUDO_LOG_FROM("Warning", "InitNet")
        << Prefix() << "detection-block_size " << opts_.decoding_block_size << " taken as 1";
    opts_.decoding_block_size = 1;
  }
  if (opts_.nn_eval_block_size < opts_.decoding_block_size) {
    DERADUDO_LOG_FROM("Warning", "InitNet")
        << Prefix() << "nn-eval-block-size " << opts_.nn_eval_block_size
        << " below detection-block_size " << opts_.decoding_block_size << ", taken as equal";
    opts_.nn_eval_block_size = opts_.decoding_block_size;
  }
  const int32_t m = opts_.decoding_block_size;
  net_model_ = net;
  out_dim_ = redezur::aec::nn_model_output_dim(net);
  block_capacity_ = m;
  const int arena = redezur::aec::nn_net_arena_size(net, m, 1);
  const int state = redezur::aec::nn_net_state_size(net, m, 1);
  if (net != nullptr && arena > 0 && state >= 0) {
    // The network is built inside these buffers, so they must not be resized or freed while net_
    // is in use.
    arena_.assign(static_cast<size_t>(arena), 0);
    // One byte at least, so that a network without state still gets a valid pointer.
    state_.assign(static_cast<size_t>(std::max(state, 1)), 0);
    posteriors_.assign(static_cast<size_t>(m) * static_cast<size_t>(out_dim_), 0.0f);
    redezur::aec::nn_net_create(&net_, net, arena_.data(), m, 1);
    if (net_ != nullptr && redezur::aec::nn_net_state_init(net_, net, state_.data()) != 0) {
      net_ = nullptr;
    }
  }
  window_.Configure(opts_.window_size, opts_.sil_to_speech_time_thres,
                    opts_.speech_to_sil_time_thres, frame_ms);
  ClearDetection();
  detected_cb_ = nullptr;
  silence_cb_ = nullptr;
  start_cb_ = nullptr;
  end_cb_ = nullptr;
  start_fake_cb_ = nullptr;
  end_fake_cb_ = nullptr;
  id_ = "default_id";
  return 0;
}

// The pointer is cleared before its memory goes. Swapping with an empty vector releases the
// capacity, which clear() would keep.
void NNVad::ReleaseNet() {
  net_ = nullptr;
  std::vector<uint8_t>().swap(arena_);
  std::vector<uint8_t>().swap(state_);
  std::vector<float>().swap(posteriors_);
}

void NNVad::ScorePass(bool final) {
  if (state_code_ == kVadEnded) return;
  if (final) front_end_->InputFinished();
  const uint64_t n = static_cast<uint64_t>(opts_.nn_eval_block_size);
  const uint64_t m = static_cast<uint64_t>(opts_.decoding_block_size);
  auto ready = [this] { return front_end_->NumFramesReady(); };
  // The strict comparison holds back a full block: with n = 4 and 4 frames ready, nothing runs
  // yet. The final pass thus has frames left to carry the final flag.
  if (n == m) {
    while (ready() > n) {
      front_end_->ReadFeatures(n, &input_block_);
      ScoreBlock(static_cast<int32_t>(n), false);
    }
  } else {
    // Each turn looks at n frames and advances by m. With n = 8 and m = 4, a normal pass waits for
    // 8 ready frames; a final pass with 7 left runs 4 and leaves 3 for the last block.
    const uint64_t more = final ? m : n - 1;  // loop while R > more
    while (ready() > more) {
      front_end_->PeekFeatures(n, &input_block_);
      front_end_->SkipFeatures(std::min(ready(), m));
      ScoreBlock(static_cast<int32_t>(m), false);
    }
  }
  if (final) {
    // At most m frames remain here, which fits the network's block and the posterior buffer.
    const uint64_t r = ready();
    if (r > 0) {
      front_end_->ReadFeatures(r, &input_block_);
      ScoreBlock(static_cast<int32_t>(r), true);
    }
  }
}

void NNVad::ScoreBlock(int32_t k, bool final_last) {
  redezur::aec::nn_output out{nullptr, nullptr, 0};
  const int rc = net_ == nullptr ? -1
                                 : redezur::aec::nn_net_run(net_, input_block_.data(), 0,
                                                            redezur::aec::kNnInputFloat, k, &out);
  if (rc != 0) {
    // The frames are gone from the pipeline; they count as silence so frame
    // numbers stay aligned with the audio.
    DERADUDO_LOG_FROM("Error", "ScoreBlock") << Prefix() << "network run failed (" << rc << ") on "
                                             << k << " frames from frame " << next_frame_;
    failed_frames_ += k;
    const int32_t first = next_frame_;
    next_frame_ += k;
    // A failed block still passes the final flag on its last frame, so open speech is ended.
    for (int32_t r = 0; r < k; ++r) Step(first + r, 0, final_last && r == k - 1);
    return;
  }
  const int32_t produced = std::min(out.frames, block_capacity_);
  if (produced < 1) return;
  const int32_t d = out_dim_;
  for (int32_t r = 0; r < produced; ++r) {
    // Each row is fixed point with its own exponent: a value of 512 with exponent 8 becomes 2.0.
    // The mask limits the exponent to 0..31.
    const float s = std::ldexp(1.0f, -(out.frame_exponents[r] & 31));
    float* row = posteriors_.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
    const int16_t* values = out.values + static_cast<size_t>(r) * static_cast<size_t>(d);
    float g = -std::numeric_limits<float>::infinity();
    for (int32_t j = 0; j < d; ++j) {
      row[j] = s * static_cast<float>(values[j]);
      g = std::max(g, row[j]);
    }
    float sum = 0.0f;
    for (int32_t j = 0; j < d; ++j) {
      // Softmax with the row maximum subtracted, so the largest term is about 1 and none can
      // overflow.
      row[j] = FastExp(row[j] - g);
      sum += row[j];
    }
    // Skips the division when the sum is zero or too small to invert.
    if (d > 0 && sum >= std::numeric_limits<float>::min()) {
      const float inv = 1.0f / sum;
      for (int32_t j = 0; j < d; ++j) row[j] *= inv;
    }
  }
  const int32_t first = next_frame_;
  next_frame_ += produced;
  for (int32_t r = 0; r < produced; ++r) {
    const float* row = posteriors_.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
    // Frames must be decided in order and once each, because every decision may update the running
    // noise levels.
    const int32_t decision = DecideFrame(first + r, row);
    Step(first + r, decision, final_last && r == produced - 1);
  }
}

int32_t NNVad::DecideFrame(int32_t t, const float* post) {
  double db_energy = -100.0;
  if (!front_end_->TakeFrameEnergy(t, &db_energy)) db_energy = -100.0;
  const float db = static_cast<float>(db_energy);
  const int32_t d = out_dim_;
  const int32_t k = sil_ids_.empty() ? opts_.sil_pdf_num : static_cast<int32_t>(sil_ids_.size());
  // The first ks outputs count as silence and the others as speech; the clamp keeps the split
  // within the row.
  const int32_t ks = std::min(std::max(k, 0), d);
  float sil = 0.0f;
  float speech = 0.0f;
  for (int32_t j = 0; j < ks; ++j) sil += post[j];
  for (int32_t j = ks; j < d; ++j) speech += post[j];
  // Together with the exp below this raises the silence share to a power: a ratio of 2 turns 0.5
  // into 0.25, and 1 leaves it unchanged.
  const float f = opts_.speech_to_noise_ratio * std::log(sil);
  if (opts_.output_frame_probs) frame_probs_.push_back({f, std::log(speech), speech, t});
  // Decibels to linear power, since 0.3321928 is log2(10) / 10: 30 dB gives about 1000, and e
  // becomes trunc(2.5) = 2.
  const float p = std::exp2(db * 0.3321928f);
  const float e = std::trunc(p * 0.0025f);
  float penalty = 0.0f;
  if (opts_.decibel_threshold > e) {
    // Quiet frames face a higher bar. With a threshold of 40, a factor of 0.2 and e = 10 the
    // penalty is 0.2 - 0.05 = 0.15. As e is never negative, the divisor is positive here.
    penalty = opts_.max_penalty_factor - opts_.max_penalty_factor * e / opts_.decibel_threshold;
  }
  const float noise = std::exp(f);
  // The noise trace learns only from frames that are clearly noise. It falls by 5 % steps and
  // rises by 2 %, and ignores extreme jumps. From 50, an e of 5000 would give 149, so the cap
  // holds it at 75.
  if (noise > 0.8f) {
    float& tr = noise_energy_;
    if (e <= tr) {
      if (tr < 100.0f * e) tr = 0.95f * tr + 0.05f * e;
    } else if (tr < 100.0f || e < 10.0f * tr) {
      float u = 0.98f * tr + 0.02f * e;
      if (tr >= 1.0f && u > 1.5f * tr) u = 1.5f * tr;
      tr = u;
    }
  }
  const float threshold = penalty + noise + threshold_offset_;
  if (opts_.vad_debug) {
    RZ_LOGD("NNVad",
            "%s : [frame %d] noise,speech: %.4f %.4f sum: %.4f energy,penalty,noise_trace: %d %.4f "
            "%.2f accum_frame: %d",
            id_.c_str(), t, noise, speech, threshold, static_cast<int>(p * 0.0025f), penalty,
            noise_energy_, window_.count());
  }
  bool is_speech = false;
  if (speech >= threshold) {
    is_speech = db - noise_level_ >= opts_.snr_threshold && e > 0.5f * noise_energy_;
  } else {
    // A level near -100 dB counts as unset and is replaced outright. Later frames are averaged in:
    // at -50 with 200 frames, a -30 dB frame moves it to -49.9.
    if (noise_level_ < -99.9f) {
      noise_level_ = db;
    } else {
      const float mm = static_cast<float>(opts_.noise_frame_number_for_snr);
      noise_level_ = (noise_level_ * (mm - 1.0f) + db) / mm;
    }
  }
  // Runs after the threshold was applied, so a raised offset affects the next frame, while the new
  // silence limit already holds for this frame's Step.
  if (opts_.multi_thresh_mode) MultiThreshold();
  return is_speech && std::fabs(frame_prior_) > opts_.fe_prior_prob ? 1 : 0;
}

void NNVad::MultiThreshold() {
  const int32_t tmax = opts_.max_single_segment_time;
  const int32_t f = opts_.max_end_silence_time;
  const int32_t g = opts_.max_end_silence_time_thresh;
  const int32_t b = opts_.speech_to_sil_time_thres;
  // Counts frames since the last buffered segment end, waiting time included, as OnVoiceEnd sets
  // it to zero.
  ++run_frames_;
  const int64_t e = static_cast<int64_t>(run_frames_) * frame_ms_;
  // With the default 60000 ms, t1 is max(50000, 36000) = 50000, t2 is 52000 and t4 is 56000.
  const int32_t t1 = std::max(
      tmax - 10000, static_cast<int32_t>(opts_.total_frame_time_stage1 * static_cast<float>(tmax)));
  const int32_t t2 = std::max(
      tmax - 8000, static_cast<int32_t>(opts_.total_frame_time_stage2 * static_cast<float>(tmax)));
  if (t2 < t1) RZ_LOGW("NNVad", "%s : [Warning] param set error!!!!", id_.c_str());
  const int32_t t4 =
      static_cast<int32_t>(static_cast<float>(tmax) - opts_.max_single_segment_lookahead);
  int32_t h = f;
  int32_t i = f;
  if (g < f) {
    // A smaller late limit is approached in steps: 800 and 400 give 600, then 500. Less 150, the
    // silence limit goes from 650 to 450 to 350 ms.
    h = (f + g) / 2;
    i = (h + g) / 2;
  }
  const int32_t m2 = t4 <= t1 ? t4 : (t4 <= t2 ? t1 : t2);
  if (e < std::min(t1, t4)) {
    end_silence_limit_ = f - b;
  } else if (e < m2) {
    end_silence_limit_ = h - b;
  } else if (e < t4) {
    end_silence_limit_ = i - b;
  } else {
    // Past t4 the last stage has its own limit and asks speech to beat noise by 0.2 more; an
    // offset reaching 1 is set to 0.9, as shares never exceed about 1.
    end_silence_limit_ = opts_.max_end_silence_stage4 - b;
    const float raised = opts_.speech_noise_thres + 0.2f;
    threshold_offset_ = raised >= 1.0f ? 0.9f : raised;
  }
}

}  // namespace deradudo
