/*
 * Derives voicing and log-pitch columns on demand from a source of (NCCF, pitch) frames. A request
 * is shifted back by the configured delay, then the enabled columns are computed in a fixed order,
 * rereading the source as needed. Those reads share one two-element scratch vector, so a value
 * must be used before the next read overwrites it. Delta noise and normalisation sums are kept per
 * frame, so storage grows with the frame index.
 */
#include "common/engine_core/fe/online_process_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/engine_core/fe/resample_filter.h"

namespace deradudo {

namespace {
void Check(bool ok) {
  if (!ok) RaiseCheckFailure();
}
}  // namespace

OnlineProcessPitch::OnlineProcessPitch(const PitchProcessOptions& opts, OnlineFeatureInterface* src,
                                       PitchNoiseSource noise)
    : opts_(opts),
      delta_window_(opts.delta_window),
      src_(src),
      dim_((opts.add_pov_feature ? 1 : 0) + (opts.add_normalized_log_pitch ? 1 : 0) +
           (opts.add_delta_pitch ? 1 : 0) + (opts.add_raw_log_pitch ? 1 : 0)),
      noise_(noise ? std::move(noise) : PitchNoiseSource([] { return std::rand(); })),
      tmp_(2) {
  Check(dim_ > 0 && src->Dim() == 2);
  // The weights are k divided by the sum of squares, which makes the delta a least-squares slope.
  // A window of 2 gives norm 10 and weights -0.2, -0.1, 0, 0.1, 0.2; a window of 0 gives norm 0
  // and the single weight 0.
  float norm = 0.0f;
  for (int32_t j = -delta_window_; j <= delta_window_; ++j) norm += static_cast<float>(j * j);
  for (int32_t k = -delta_window_; k <= delta_window_; ++k) {
    delta_weights_.push_back(norm > 0.0f ? static_cast<float>(k) / norm : 0.0f);
  }
}

int32_t OnlineProcessPitch::NumFramesReady() const {
  const int32_t r = src_->NumFramesReady();
  if (r == 0) return 0;
  if (src_->IsLastFrame(r - 1)) return r + opts_.delay;
  // Until the source ends, frames whose right context is incomplete are held back: 50 source
  // frames, a right context of 10 and a delay of 2 give 42.
  return std::max<int32_t>(0, r - opts_.normalization_right_context + opts_.delay);
}

bool OnlineProcessPitch::IsLastFrame(int32_t frame) const {
  if (frame <= -1) return src_->IsLastFrame(-1);
  if (frame < opts_.delay) return src_->IsLastFrame(-1) ? false : src_->IsLastFrame(0);
  return src_->IsLastFrame(frame - opts_.delay);
}

void OnlineProcessPitch::GetFrame(int32_t frame, std::vector<float>* feat) {
  // With a delay of 2, frames 0, 1 and 2 all read source frame 0.
  const int32_t t = frame < opts_.delay ? 0 : frame - opts_.delay;
  Check(static_cast<int32_t>(feat->size()) == dim_ && t < NumFramesReady());
  size_t i = 0;
  if (opts_.add_pov_feature) (*feat)[i++] = GetPovFeature(t);
  if (opts_.add_normalized_log_pitch) (*feat)[i++] = GetNormalizedLogPitchFeature(t);
  if (opts_.add_delta_pitch) (*feat)[i++] = GetDeltaPitchFeature(t);
  if (opts_.add_raw_log_pitch) (*feat)[i++] = GetRawLogPitchFeature(t);
}

float OnlineProcessPitch::NccfToPovFeature(float n) {
  n = std::min(1.0f, std::max(-1.0f, n));
  // The offset 1.0001 keeps the base positive at n = 1, where the result is about -0.75; n = -1
  // gives about 0.11, so stronger correlation means a lower value.
  const float f = std::pow(1.0001f - n, 0.15f) - 1.0f;
  // The difference is 0 for a finite f but NaN for infinity or NaN, which fails the check.
  Check(f - f == 0.0f);
  return f;
}

double OnlineProcessPitch::NccfToPov(float nccf) {
  // The sign is dropped and the magnitude capped at 1 before a logistic maps it to a probability:
  // about 0.0007 at 0 and 0.9999 at 1.
  const double a = std::min(1.0, static_cast<double>(std::fabs(nccf)));
  const double r = -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a - 2.0 * std::exp(-10.0 * a) +
                   4.2 * std::exp(20.0 * (a - 1.0));
  return 1.0 / (1.0 + std::exp(-r));
}

float OnlineProcessPitch::GetPovFeature(int32_t frame) {
  src_->GetFrame(frame, &tmp_);
  return opts_.pov_scale * NccfToPovFeature(tmp_[0]) + opts_.pov_offset;
}

float OnlineProcessPitch::GetRawLogPitchFeature(int32_t frame) {
  src_->GetFrame(frame, &tmp_);
  const float pitch = tmp_[1];
  Check(pitch > 0.0f);
  return std::log(pitch);
}

float OnlineProcessPitch::Gauss() {
  // Box-Muller over two uniform draws in (0, 1).
  const float u1 = static_cast<float>((static_cast<double>(noise_()) + 1.0) / 2147483649.0);
  // Adding 1 to the draw keeps u1 above 0, so its logarithm is finite. Separate statements fix the
  // order in which the two draws are consumed.
  const float u2 = static_cast<float>((static_cast<double>(noise_()) + 1.0) / 2147483649.0);
  return std::sqrt(-2.0f * std::log(u1)) * std::cos(static_cast<float>(2.0 * M_PI) * u2);
}

float OnlineProcessPitch::GetDeltaPitchFeature(int32_t frame) {
  const int32_t w = delta_window_;
  const int32_t begin = std::max(0, frame - w);
  const int32_t end = std::min(frame + w + 1, src_->NumFramesReady());
  const int32_t count = end - begin;
  window_values_.resize(static_cast<size_t>(std::max(count, 0)));
  for (int32_t f = begin; f < end; ++f) {
    window_values_[static_cast<size_t>(f - begin)] = GetRawLogPitchFeature(f);
  }
  float delta = 0.0f;
  for (int32_t k = -w; k <= w; ++k) {
    // Positions outside the gathered range repeat the edge value: for frame 0 and a window of 2,
    // the five weights use positions 0, 0, 0, 1, 2.
    const int32_t pos = std::min(std::max(frame - begin + k, 0), count - 1);
    delta += delta_weights_[static_cast<size_t>(k + w)] * window_values_[static_cast<size_t>(pos)];
  }
  // Noise is filled in frame order and kept, so asking for a frame again, or out of order, gives
  // it the same noise.
  while (delta_feature_noise_.size() <= static_cast<size_t>(frame)) {
    delta_feature_noise_.push_back(Gauss() * opts_.delta_pitch_noise_stddev);
  }
  return (delta + delta_feature_noise_[static_cast<size_t>(frame)]) * opts_.delta_pitch_scale;
}

void OnlineProcessPitch::GetNormalizationWindow(int32_t t, int32_t src_frames_ready, int32_t* begin,
                                                int32_t* end) const {
  *begin = std::max(0, t - opts_.normalization_left_context);
  *end = std::min(t + opts_.normalization_right_context + 1, src_frames_ready);
}

void OnlineProcessPitch::AddFrame(int32_t frame, double sign, NormStats* stats) {
  src_->GetFrame(frame, &tmp_);
  const float pov = static_cast<float>(NccfToPov(tmp_[0]));
  const float log_pitch = std::log(tmp_[1]);
  stats->sum_pov += sign * pov;
  // The product is formed in float for both signs, so removing a frame subtracts the same term
  // that was added.
  stats->sum_log_pitch_pov += sign * static_cast<double>(pov * log_pitch);
}

void OnlineProcessPitch::UpdateNormalizationStats(int32_t frame) {
  Check(frame >= 0);
  if (normalization_stats_.size() <= static_cast<size_t>(frame)) {
    normalization_stats_.resize(static_cast<size_t>(frame) + 1);
  }
  const int32_t cur = src_->NumFramesReady();
  const bool finished = src_->IsLastFrame(cur - 1);
  // This reference must be taken after the resize, which may move the elements.
  NormStats& stats = normalization_stats_[static_cast<size_t>(frame)];
  if (stats.cur_num_frames == cur && stats.input_finished == finished) return;
  int32_t begin, end;
  GetNormalizationWindow(frame, cur, &begin, &end);
  if (frame > 0) {
    const NormStats& prev = normalization_stats_[static_cast<size_t>(frame) - 1];
    // Sliding is valid only if the previous frame's sums saw the same source state, because the
    // window is clipped at the ready count. With contexts of 3 left and 1 right, going from frame
    // 4 to 5 drops frame 1 and adds frame 6.
    if (prev.cur_num_frames == cur && prev.input_finished == finished) {
      stats = prev;
      int32_t prev_begin, prev_end;
      GetNormalizationWindow(frame - 1, cur, &prev_begin, &prev_end);
      if (begin != prev_begin) {
        Check(begin == prev_begin + 1);
        AddFrame(prev_begin, -1.0, &stats);
      }
      if (end != prev_end) {
        Check(end == prev_end + 1);
        AddFrame(prev_end, 1.0, &stats);
      }
      return;
    }
  }
  stats.cur_num_frames = cur;
  stats.input_finished = finished;
  stats.sum_pov = 0.0;
  stats.sum_log_pitch_pov = 0.0;
  for (int32_t f = begin; f < end; ++f) AddFrame(f, 1.0, &stats);
}

float OnlineProcessPitch::GetNormalizedLogPitchFeature(int32_t frame) {
  UpdateNormalizationStats(frame);
  const float log_pitch = GetRawLogPitchFeature(frame);
  const NormStats& s = normalization_stats_[static_cast<size_t>(frame)];
  // The mean is weighted by voicing probability, so weakly voiced frames hardly move it.
  const float avg = static_cast<float>(s.sum_log_pitch_pov / s.sum_pov);
  return (log_pitch - avg) * opts_.pitch_scale;
}

}  // namespace deradudo
