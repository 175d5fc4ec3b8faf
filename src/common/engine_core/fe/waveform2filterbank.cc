/*
 * Turns queued sample windows into log mel filterbank columns, with an optional log energy as the
 * last value. Init checks the options and prepares the window, transform, mel banks and buffers
 * that MfccCompute relies on. ProcessFrames feeds it the oldest window, pushes the column to the
 * successors and removes the window once the push has succeeded.
 */
#include "common/engine_core/fe/waveform2filterbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"
#include "common/engine_core/fe/dither_table.h"
#include "common/engine_core/fe/feature_window.h"

namespace deradudo {

namespace {
// The smallest normal float: the floor of every logarithm taken here.
constexpr float kLogFloorInput = 1.17549435e-38f;
}  // namespace

Waveform2Filterbank::Waveform2Filterbank(OptionsItf* opts, const std::string& name)
    : FrontendComponentInterface(name), dither_index_(kDitherStartIndex) {
  options_.Register(name, opts);
}

Waveform2Filterbank::~Waveform2Filterbank() = default;

FrontendComponentInterface* Waveform2Filterbank::Reset() {
  FrontendComponentInterface::Reset();
  // Restarting the noise sequence makes the same input produce the same features after a reset.
  dither_index_ = kDitherStartIndex;
  return this;
}

void Waveform2Filterbank::Init() {
  FrontendComponentInterface::Init();
  output_dim_ = options_.mel.num_bins + (energy_flag_ ? 1 : 0);
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
  // The component's own flag overrides use_energy, keeping the energy computation in step with
  // output_dim_.
  options_.use_energy = energy_flag_;
  const int32_t padded = options_.PaddedLength();
  if (padded < input_dim_) {
    DERADUDO_KALDI_ERR("padded length " << padded << " is shorter than the " << input_dim_
                                        << "-sample window");
  }
  if (options_.preemph_coeff < 0.0f || options_.preemph_coeff > 1.0f) {
    DERADUDO_KALDI_ERR("preemphasis-coefficient " << options_.preemph_coeff
                                                  << " is outside [0, 1]");
  }
  padded_length_ = padded;
  if (padded > 0 && (padded & (padded - 1)) == 0) fft_ = std::make_unique<RealInputFft>(padded);
  // Banks are kept per warp factor, so returning to an earlier factor reuses its bank. mel_banks_
  // is a borrowed pointer; the cache owns the object.
  auto it = mel_bank_cache_.find(warp_factor_);
  if (it == mel_bank_cache_.end()) {
    it = mel_bank_cache_
             .emplace(warp_factor_,
                      std::make_unique<MelBanks>(options_.mel, options_.sample_frequency, padded))
             .first;
  }
  mel_banks_ = it->second.get();
  window_.assign(static_cast<size_t>(input_dim_), 0.0f);
  FeatureWindowFunction(options_.window_type, &window_);
  frame_.assign(static_cast<size_t>(std::max(padded, input_dim_)), 0.0f);
  if (options_.energy_floor > 0.0f) log_energy_floor_ = std::log(options_.energy_floor);
}

void Waveform2Filterbank::MfccCompute(const float* samples, float* out) {
  const int32_t n = input_dim_;
  const int32_t p = padded_length_;
  float* x = frame_.data();
  std::memcpy(x, samples, static_cast<size_t>(n) * sizeof(float));
  if (std::fabs(options_.agc_gain - 1.0f) > 1e-8f) {
    for (int32_t i = 0; i < n; ++i) x[i] *= options_.agc_gain;
  }
  if (options_.dither != 0.0f) {
    for (int32_t i = 0; i < n; ++i) {
      x[i] += kDitherTable[dither_index_] * options_.dither;
      dither_index_ = (dither_index_ + 1) % kDitherTableSize;
    }
  }
  if (options_.remove_dc_offset) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(n);
    for (int32_t i = 0; i < n; ++i) x[i] -= mean;
  }
  float log_energy = 0.0f;
  const bool use_energy = options_.use_energy;
  // Raw energy is measured after gain, dither and mean removal but before preemphasis and
  // windowing; the other variant below comes after both.
  if (use_energy && options_.raw_energy) {
    float e = 0.0f;
    for (int32_t i = 0; i < n; ++i) e += x[i] * x[i];
    log_energy = std::log(std::max(e, kLogFloorInput));
  }
  const float pre = options_.preemph_coeff;
  if (pre != 0.0f) {
    // Runs backwards so that x[i - 1] is still unfiltered when used. With 0.97, the samples 10, 20
    // become 0.3, 10.3; the first sample acts as its own predecessor.
    for (int32_t i = n - 1; i > 0; --i) x[i] -= pre * x[i - 1];
    x[0] -= pre * x[0];
  }
  for (int32_t i = 0; i < n; ++i) x[i] *= window_[static_cast<size_t>(i)];
  // The buffer still holds the previous frame's spectrum, so the padding has to be cleared each
  // time.
  std::fill(x + n, x + p, 0.0f);
  if (use_energy && !options_.raw_energy) {
    float e = 0.0f;
    for (int32_t i = 0; i < p; ++i) e += x[i] * x[i];
    log_energy = std::log(std::max(e, kLogFloorInput));
  }
  const int32_t bins = mel_banks_->NumBins();
  if (fft_ == nullptr || !fft_->Valid()) {
    DERADUDO_LOG("Error")
        << "for now not support alternative algorithm that works for non-powers-of-two " << p;
    // Without a usable transform the bins get the floor value, about -87.3, so the column is still
    // filled.
    for (int32_t b = 0; b < bins; ++b) out[b] = std::log(kLogFloorInput);
  } else {
    fft_->Compute(x);
    // Power spectrum over the packed spectrum, in place: power[k] needs
    // y[2k], y[2k+1], which lie at or after k.
    const int32_t half = p / 2;
    // Saved first because the loop overwrites x[1] at k = 1.
    const float nyquist = x[1] * x[1];
    x[0] = x[0] * x[0];
    for (int32_t k = 1; k < half; ++k) x[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
    x[half] = nyquist;
    mel_banks_->Compute(x, out);
    for (int32_t b = 0; b < bins; ++b) out[b] = std::log(std::max(out[b], kLogFloorInput));
  }
  if (energy_flag_) {
    // log_energy_floor_ is set in Init under this same condition, so it must not be read
    // otherwise.
    if (options_.energy_floor > 0.0f) log_energy = std::max(log_energy, log_energy_floor_);
    out[bins] = log_energy;
  }
}

// Returns true once the queue is drained, including when it was empty, and false when there is no
// ring or a successor did not take the column.
bool Waveform2Filterbank::ProcessFrames() {
  if (!HasRing()) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  while (ring.RingCount() > 0) {
    const uint32_t dither_before = dither_index_;
    MfccCompute(QueuedFrame(ring, 0), output_.Col(0));
    if (!PushToSuccessors()) {
      // The window stays queued; its retry must see the same dither.
      dither_index_ = dither_before;
      return false;
    }
    // Popping comes after the push, so a refused window is recomputed from its samples on the next
    // call.
    ring.PopColumn();
  }
  return true;
}

}  // namespace deradudo
