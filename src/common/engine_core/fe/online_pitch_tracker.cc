/*
 * Tracks pitch by autocorrelation and a Viterbi search over candidate lags. AcceptWaveform
 * resamples the audio, measures the normalised correlation (NCCF) of each new frame at
 * whole-sample lags, interpolates it onto the grid in lags_ and extends the search by one trace
 * per frame; TraceBack then refreshes the best lag of the frames. Unused samples, signal
 * statistics and forward costs carry over between calls, so chunks must arrive in order.
 * RecomputeBacktraces redoes the early frames once more signal has been seen. InputFinished
 * flushes the tail and releases the frames withheld for latency.
 */
#include "common/engine_core/fe/online_pitch_tracker.h"

#include <algorithm>
#include <cmath>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/fe/resample_filter.h"

namespace deradudo {

namespace {

void Check(bool ok) {
  if (!ok) RaiseCheckFailure();
}

// The tolerance is relative to the sum of both magnitudes: with 0.01, 100 and 101 match (1 <=
// 2.01) but 100 and 103 do not (3 > 2.03). The first test lets equal infinities through, and diff
// != diff rejects NaN.
bool ApproxEqual(float a, float b, float tolerance) {
  if (a == b) return true;
  const float diff = std::fabs(a - b);
  if (std::isinf(diff) || diff != diff) return false;
  return diff <= tolerance * (std::fabs(a) + std::fabs(b));
}

}  // namespace

OnlinePitchTracker::OnlinePitchTracker(const PitchTrackOptions& opts) : opts_(opts) {
  signal_resampler_ = std::make_unique<StreamResampler>(
      static_cast<int32_t>(opts.samp_freq), static_cast<int32_t>(opts.resample_freq),
      opts.lowpass_cutoff, opts.lowpass_filter_width);
  // Half the width of the interpolation filter, in seconds. Measured lags reach this far beyond
  // the searched range so that interpolation at both ends has neighbours. At 4000 Hz, with 50 to
  // 400 Hz and a width of 5, the measured lags run from 8 to 82 samples.
  const float e = static_cast<float>(opts.upsample_filter_width) / (2.0f * opts.resample_freq);
  const float outer_min_lag = 1.0f / opts.max_f0 - e;
  const float outer_max_lag = 1.0f / opts.min_f0 + e;
  nccf_first_lag_ = static_cast<int32_t>(std::ceil(opts.resample_freq * outer_min_lag));
  nccf_last_lag_ = static_cast<int32_t>(std::floor(opts.resample_freq * outer_max_lag));
  const float min_lag = 1.0f / opts.max_f0;
  const float max_lag = 1.0f / opts.min_f0;
  // Each lag is longer than the last by the factor 1 + delta_pitch, so the grid has constant
  // relative resolution: 0.005 takes 2.5 ms to 2.5125 ms. delta_pitch must be positive or the loop
  // would not advance.
  for (float lag = min_lag; lag <= max_lag; lag = lag + opts.delta_pitch * lag) {
    lags_.push_back(lag);
  }
  const int32_t num_measured = nccf_last_lag_ + 1 - nccf_first_lag_;
  std::vector<float> offsets(lags_.size());
  for (size_t i = 0; i < lags_.size(); ++i) {
    // Offsets count from the first measured lag, which is sample 0 for the resampler: if that lag
    // is 8 samples at 4000 Hz (2 ms), a lag of 2.5 ms sits at 0.5 ms.
    offsets[i] = lags_[i] - static_cast<float>(nccf_first_lag_) / opts.resample_freq;
  }
  nccf_resampler_ =
      std::make_unique<PointResampler>(num_measured, opts.resample_freq, opts.resample_freq * 0.5f,
                                       offsets, opts.upsample_filter_width);
  // A starting trace with no predecessor stands before frame 0, so frame f lives at traces_[f +
  // 1]. It can be made only after lags_ is filled, because NewTrace sizes its records by the
  // number of lags.
  traces_.push_back(NewTrace(nullptr));
  forward_cost_.assign(lags_.size(), 0.0f);
}

OnlinePitchTracker::~OnlinePitchTracker() = default;

PitchFrameTrace* OnlinePitchTracker::NewTrace(PitchFrameTrace* prev) {
  const size_t n = lags_.size();
  if (trace_blocks_.empty() || trace_blocks_.back()->traces.size() == kTracesPerBlock) {
    auto block = std::make_unique<TraceBlock>();
    // One allocation serves the whole block: trace i uses the n records starting at i * n. The
    // records must never be resized later, since traces point into them.
    block->records.resize(kTracesPerBlock * n);
    block->traces.reserve(kTracesPerBlock);
    trace_blocks_.push_back(std::move(block));
  }
  TraceBlock& b = *trace_blocks_.back();
  // Within the reserved capacity: earlier traces never move.
  b.traces.emplace_back(b.records.data() + b.traces.size() * n, static_cast<int32_t>(n), prev);
  return &b.traces.back();
}

// n is the total number of resampled samples so far. While input is open, a frame needs its window
// plus the longest lag; afterwards the window is enough, as ExtractFrame pads the rest with zeros.
// With window 100, shift 40, longest lag 82 and 400 samples, that is 6 frames while open, 8 after
// the end with snip_edges and 10 without.
int32_t OnlinePitchTracker::NumFramesAvailable(int64_t n) const {
  const int32_t shift = opts_.NccfWindowShift();
  int32_t length = opts_.NccfWindowSize();
  if (!input_finished_) length += nccf_last_lag_;
  if (n < length) return 0;
  if (input_finished_ && !opts_.snip_edges) {
    return static_cast<int32_t>(static_cast<float>(n) / static_cast<float>(shift) + 0.5f);
  }
  return static_cast<int32_t>((n - length) / shift + 1);
}

// The newest frames_latency_ frames are withheld, because later audio can still change the path
// chosen through them.
int32_t OnlinePitchTracker::NumFramesReady() const {
  const int32_t frames = static_cast<int32_t>(lag_nccf_.size());
  Check(frames_latency_ <= frames);
  return frames - frames_latency_;
}

bool OnlinePitchTracker::IsLastFrame(int32_t frame) const {
  const int32_t t = NumFramesReady();
  Check(frame < t);
  return input_finished_ && frame + 1 == t;
}

// feat must already hold two values. The stored pair is lag index and NCCF, so the order is
// swapped here and the lag becomes a frequency: 0.005 s gives 200 Hz.
void OnlinePitchTracker::GetFrame(int32_t frame, std::vector<float>* feat) const {
  Check(frame >= 0 && frame < NumFramesReady() && feat->size() == 2);
  const auto& p = lag_nccf_[static_cast<size_t>(frame)];
  (*feat)[0] = p.second;
  (*feat)[1] = 1.0f / lags_[static_cast<size_t>(p.first)];
}

// Fills the window from the samples kept earlier and the new chunk d. A position before the chunk
// counts back from the end of remainder_: with 50 samples kept, rel = -3 reads index 47.
void OnlinePitchTracker::ExtractFrame(const std::vector<float>& d, int64_t start,
                                      float* window) const {
  const int32_t full = opts_.NccfWindowSize() + nccf_last_lag_;
  const int64_t rem = static_cast<int64_t>(remainder_.size());
  const int64_t dn = static_cast<int64_t>(d.size());
  int32_t filled = full;
  for (int32_t i = 0; i < full; ++i) {
    const int64_t rel = start + i - downsampled_samples_processed_;
    if (rel < 0) {
      Check(rem + rel >= 0);
      window[i] = remainder_[static_cast<size_t>(rem + rel)];
    } else if (rel < dn) {
      window[i] = d[static_cast<size_t>(rel)];
    } else {
      // Past the signal: only at the end of input, with some signal left.
      Check(input_finished_ && i > 0);
      // Remembers where the real signal ends, so that pre-emphasis leaves the zero padding alone.
      filled = i;
      std::fill(window + i, window + full, 0.0f);
      break;
    }
  }
  const float p = opts_.preemph_coeff;
  if (p != 0.0f) {
    // Runs backwards because each step needs the unmodified previous sample. The first sample has
    // no predecessor and is treated as if it followed a copy of itself.
    for (int32_t i = filled - 1; i > 0; --i) window[i] -= p * window[i - 1];
    window[0] *= (1.0f - p);
  }
}

// Adds the chunk to the running signal statistics and keeps the samples from NumFramesTracked() *
// shift onwards. It must run after the frames have been extracted, since it replaces remainder_
// and moves the origin that ExtractFrame counts from.
void OnlinePitchTracker::UpdateRemainder(const std::vector<float>& d) {
  const int32_t shift = opts_.NccfWindowShift();
  const int64_t next_frame_sample = static_cast<int64_t>(shift) * (NumFramesTracked());
  float sumsq = 0.0f;
  double sum = 0.0;
  for (float v : d) {
    sumsq += v * v;
    sum += v;
  }
  signal_sumsq_ += sumsq;
  signal_sum_ += sum;
  const int64_t next_processed = downsampled_samples_processed_ + static_cast<int64_t>(d.size());
  // Possible only when the shift is longer than a full window, so that there is a gap between
  // frames; nothing received so far is needed again.
  if (next_frame_sample > next_processed) {
    Check(opts_.NccfWindowSize() + nccf_last_lag_ < shift);
    remainder_.clear();
  } else {
    std::vector<float>& next = window_;  // scratch, reused below as a window again
    next.resize(static_cast<size_t>(next_processed - next_frame_sample));
    const int64_t rem = static_cast<int64_t>(remainder_.size());
    for (int64_t i = next_frame_sample; i < next_processed; ++i) {
      float v;
      if (i >= downsampled_samples_processed_) {
        v = d[static_cast<size_t>(i - downsampled_samples_processed_)];
      } else {
        v = remainder_[static_cast<size_t>(i - downsampled_samples_processed_ + rem)];
      }
      next[static_cast<size_t>(i - next_frame_sample)] = v;
    }
    remainder_.swap(next);
  }
  // Advanced last, because the indexing above still relies on the old position.
  downsampled_samples_processed_ = next_processed;
}

void OnlinePitchTracker::AcceptWaveform(const std::vector<float>& waveform) {
  std::vector<float>& d = downsampled_;
  signal_resampler_->Resample(waveform.data(), static_cast<int64_t>(waveform.size()),
                              input_finished_, &d);
  double cur_sumsq = signal_sumsq_;
  double cur_sum = signal_sum_;
  int64_t cur_num = downsampled_samples_processed_;
  int64_t prev_frame_end = 0;
  // Chooses the energy behind the ballast. Without nccf_ballast_online, every frame in this call
  // uses the statistics up to the end of the chunk; with it, the loop below adds samples only up
  // to the end of each frame.
  if (!opts_.nccf_ballast_online) {
    float sq = 0.0f;
    for (float v : d) {
      sq += v * v;
      cur_sum += v;
    }
    cur_sumsq += sq;
    cur_num += static_cast<int64_t>(d.size());
  }
  const int32_t end_frame =
      NumFramesAvailable(downsampled_samples_processed_ + static_cast<int64_t>(d.size()));
  const int32_t start_frame = NumFramesTracked();
  const int32_t new_frames = end_frame - start_frame;
  // Too little audio for another frame: the samples are stored and wait for the next call.
  if (new_frames <= 0) {
    UpdateRemainder(d);
    return;
  }
  const int32_t measured = nccf_last_lag_ + 1 - nccf_first_lag_;
  const int32_t num_lags = NumLags();
  const int32_t shift = opts_.NccfWindowShift();
  const int32_t basic = opts_.NccfWindowSize();
  const int32_t full = basic + nccf_last_lag_;
  std::vector<float>& window = frame_window_;
  std::vector<float>& inner = inner_prod_;
  std::vector<double>& norm = norm_prod_;
  window.resize(static_cast<size_t>(full));
  inner.resize(static_cast<size_t>(measured));
  norm.resize(static_cast<size_t>(measured));
  nccf_pitch_.resize(static_cast<size_t>(new_frames) * measured);
  nccf_pov_.resize(static_cast<size_t>(new_frames) * measured);
  for (int32_t frame = start_frame; frame < end_frame; ++frame) {
    const int64_t start_sample = static_cast<int64_t>(frame) * shift;
    ExtractFrame(d, start_sample, window.data());
    if (opts_.nccf_ballast_online) {
      int64_t end_sample = start_sample + full - downsampled_samples_processed_;
      Check(end_sample > 0);
      if (end_sample > static_cast<int64_t>(d.size())) {
        Check(input_finished_);
        end_sample = static_cast<int64_t>(d.size());
      }
      float sq = 0.0f;
      // Starts where the previous frame stopped, so overlapping windows do not count a sample
      // twice.
      for (int64_t i = prev_frame_end; i < end_sample; ++i) {
        const float v = d[static_cast<size_t>(i)];
        sq += v * v;
        cur_sum += v;
      }
      cur_sumsq += sq;
      cur_num += end_sample - prev_frame_end;
      prev_frame_end = end_sample;
    }
    // The mean of the squares minus the square of the mean, that is, the energy without the
    // constant offset: values 1 and 3 give 5 - 4 = 1.
    const double mean_square = cur_sumsq / cur_num - (cur_sum / cur_num) * (cur_sum / cur_num);
    // Correlation of the zero-mean frame with itself at each lag.
    float mean = 0.0f;
    // The mean comes from the basic window only, but is subtracted from the lagged part as well,
    // so both sides of the correlation are shifted alike.
    for (int32_t i = 0; i < basic; ++i) mean += window[static_cast<size_t>(i)];
    mean /= static_cast<float>(basic);
    for (float& v : window) v -= mean;
    float e1 = 0.0f;
    for (int32_t i = 0; i < basic; ++i)
      e1 += window[static_cast<size_t>(i)] * window[static_cast<size_t>(i)];
    double norm_sum = 0.0;
    for (int32_t lag = nccf_first_lag_; lag <= nccf_last_lag_; ++lag) {
      float e2 = 0.0f;
      float sum = 0.0f;
      for (int32_t i = 0; i < basic; ++i) {
        const float b = window[static_cast<size_t>(i + lag)];
        e2 += b * b;
        sum += window[static_cast<size_t>(i)] * b;
      }
      inner[static_cast<size_t>(lag - nccf_first_lag_)] = sum;
      norm[static_cast<size_t>(lag - nccf_first_lag_)] = static_cast<double>(e1 * e2);
      norm_sum += e1 * e2;
    }
    // Has the scale of a product of two window energies, so it lowers the correlation of frames
    // that are quiet compared with the signal as a whole.
    const float ballast_pitch =
        static_cast<float>(std::pow(mean_square * basic, 2.0) * opts_.nccf_ballast);
    float* pitch_row = nccf_pitch_.data() + static_cast<size_t>(frame - start_frame) * measured;
    float* pov_row = nccf_pov_.data() + static_cast<size_t>(frame - start_frame) * measured;
    for (int32_t l = 0; l < measured; ++l) {
      const float numerator = inner[static_cast<size_t>(l)];
      const float np = static_cast<float>(norm[static_cast<size_t>(l)]);
      // The first pass includes the ballast and drives the search; the second leaves it out and
      // goes into the trace. With a sum of 1, an energy product of 1 and a ballast of 3, they give
      // 0.5 and 1.
      for (int pass = 0; pass < 2; ++pass) {
        const float ballast = pass == 0 ? ballast_pitch : 0.0f;
        const float denominator = std::sqrt(np + ballast);
        float nccf = 0.0f;
        if (denominator != 0.0f) {
          nccf = numerator / denominator;
        } else {
          // A zero denominator means a window without energy, where the sum must be zero too; the
          // correlation is then taken as 0.
          Check(numerator == 0.0f);
        }
        // A normalised correlation cannot exceed 1 in magnitude; the margin allows for rounding.
        Check(nccf < 1.01f && nccf > -1.01f);
        (pass == 0 ? pitch_row : pov_row)[l] = nccf;
      }
    }
    if (frame < opts_.recompute_frame) {
      nccf_info_.push_back(
          {static_cast<float>(norm_sum / measured), static_cast<float>(mean_square)});
    }
  }
  nccf_resampler_->Resample(nccf_pitch_, new_frames, &nccf_pitch_resampled_);
  nccf_resampler_->Resample(nccf_pov_, new_frames, &nccf_pov_resampled_);
  UpdateRemainder(d);

  for (int32_t frame = start_frame; frame < end_frame; ++frame) {
    const size_t row = static_cast<size_t>(frame - start_frame) * static_cast<size_t>(num_lags);
    PitchFrameTrace* trace = NewTrace(traces_.back());
    trace->SetNccfPov(nccf_pov_resampled_.data() + row);
    trace->ComputeBacktraces(opts_, nccf_pitch_resampled_.data() + row, lags_, forward_cost_,
                             &bounds_, &next_cost_);
    forward_cost_.swap(next_cost_);
    // Subtracting the smallest cost keeps the values from growing with the length of the signal,
    // and leaves the choice of path unchanged. Costs 5, 7, 6 become 0, 2, 1, and 5 is added to the
    // running total.
    const float m = *std::min_element(forward_cost_.begin(), forward_cost_.end());
    forward_cost_remainder_ += m;
    for (float& c : forward_cost_) c -= m;
    traces_.push_back(trace);
    if (frame < opts_.recompute_frame) {
      // The store grows before KeptNccf is asked for the row, as growing may move the data.
      nccf_store_.resize(static_cast<size_t>(frame + 1) * static_cast<size_t>(num_lags));
      std::copy(nccf_pitch_resampled_.begin() + static_cast<std::ptrdiff_t>(row),
                nccf_pitch_resampled_.begin() + static_cast<std::ptrdiff_t>(row + num_lags),
                KeptNccf(frame));
    }
    // Done inside the loop so that later frames of the same chunk continue from the recomputed
    // costs.
    if (frame == opts_.recompute_frame - 1 && !opts_.nccf_ballast_online) RecomputeBacktraces();
  }
  // One entry per frame, not counting the starting trace; the size must be right before TraceBack
  // fills it.
  lag_nccf_.resize(traces_.size() - 1);
  TraceBack();
}

// Starts from the cheapest state of the newest frame and follows the links back into lag_nccf_,
// then works out how many of the last frames are to be withheld, given max_frames_latency.
void OnlinePitchTracker::TraceBack() {
  const int32_t best = static_cast<int32_t>(
      std::min_element(forward_cost_.begin(), forward_cost_.end()) - forward_cost_.begin());
  traces_.back()->SetBestState(best, &lag_nccf_);
  frames_latency_ = traces_.back()->ComputeLatency(opts_.max_frames_latency);
}

// Early frames were scored with the signal energy known at the time. This rescales their kept
// correlations to the energy over everything processed so far and repeats the search from frame 0.
// The kept rows are released on both exits, so it can do this work only once.
void OnlinePitchTracker::RecomputeBacktraces() {
  Check(!opts_.nccf_ballast_online);
  const int32_t frames = NumFramesTracked();
  Check(frames <= opts_.recompute_frame);
  Check(nccf_info_.size() == static_cast<size_t>(frames));
  if (frames == 0) return;
  const double num = static_cast<double>(downsampled_samples_processed_);
  const double mean = signal_sum_ / num;
  const float mean_square = static_cast<float>(signal_sumsq_ / num - mean * mean);
  bool must_recompute = false;
  // One frame whose energy lies outside the tolerance is enough to redo them all, since each
  // frame's costs depend on those before it.
  for (const auto& info : nccf_info_) {
    if (!ApproxEqual(info.mean_square_energy, mean_square, 0.01f)) must_recompute = true;
  }
  if (!must_recompute) {
    DropKeptNccf();
    return;
  }
  const int32_t basic = opts_.NccfWindowSize();
  const float new_ballast =
      static_cast<float>(std::pow(mean_square * basic, 2.0) * opts_.nccf_ballast);
  double remainder = 0.0;
  std::vector<float> cost(forward_cost_.size(), 0.0f);
  for (int32_t f = 0; f < frames; ++f) {
    const NccfFrameStats& info = nccf_info_[static_cast<size_t>(f)];
    float* nccf = KeptNccf(f);
    const float old_ballast =
        static_cast<float>(std::pow(info.mean_square_energy * basic, 2.0) * opts_.nccf_ballast);
    // Approximates replacing the old ballast under the square root by the new one, using the
    // frame's average energy product for all lags. With an old ballast of 15, a new one of 3 and
    // an average of 1, the factor is sqrt(16 / 4) = 2.
    const float scale =
        std::pow((old_ballast + info.avg_norm_prod) / (new_ballast + info.avg_norm_prod), 0.5f);
    for (size_t i = 0; i < lags_.size(); ++i) nccf[i] *= scale;
    // Overwrites the existing traces in place, starting from zero costs as the constructor does,
    // so the links between frames stay valid.
    traces_[static_cast<size_t>(f) + 1]->ComputeBacktraces(opts_, nccf, lags_, cost, &bounds_,
                                                           &next_cost_);
    cost.swap(next_cost_);
    const float m = *std::min_element(cost.begin(), cost.end());
    remainder += m;
    for (float& c : cost) c -= m;
  }
  DERADUDO_LOG("Information") << "Forward-cost per frame changed from "
                              << (forward_cost_remainder_ / frames) << " to "
                              << (remainder / frames);
  forward_cost_remainder_ = remainder;
  forward_cost_.swap(cost);
  if (lag_nccf_.size() != static_cast<size_t>(frames))
    lag_nccf_.resize(static_cast<size_t>(frames));
  TraceBack();
  DropKeptNccf();
}

void OnlinePitchTracker::DropKeptNccf() {
  // The kept rows are needed once; their memory goes back now.
  std::vector<NccfFrameStats>().swap(nccf_info_);
  std::vector<float>().swap(nccf_store_);
}

void OnlinePitchTracker::InputFinished() {
  // Must be set before the empty AcceptWaveform call: it makes the resampler flush its tail and
  // lets frames through that lack their full lag range.
  input_finished_ = true;
  AcceptWaveform(std::vector<float>());
  const int32_t frames = NumFramesTracked();
  // A signal with fewer than recompute_frame frames never reached the trigger in AcceptWaveform,
  // so the recomputation happens here.
  if (frames < opts_.recompute_frame && !opts_.nccf_ballast_online) RecomputeBacktraces();
  // Comes after the calls above because TraceBack sets the latency again; from here on, every
  // frame is ready.
  frames_latency_ = 0;
  DERADUDO_LOG("Information") << "Pitch-tracking Viterbi cost is "
                              << (forward_cost_remainder_ / frames) << " per frame, over " << frames
                              << " frames.";
}

}  // namespace deradudo
