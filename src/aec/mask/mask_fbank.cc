/*
 * Turns hops of 16-bit samples into log-mel features, with optional regression deltas, for a
 * network whose input size is fixed at creation. Configuration checks the values, builds the
 * window, the triangular mel weights and the delta rings, and clears the running state. The caller
 * lends the scratch memory and must bind it before processing, and again after a configuration
 * that changes the FFT size. A processed hop slides the frames of the channels on and, once they
 * are full, takes them through the power spectrum to log band energies. With deltas on, these pass
 * through the rings and come out later.
 */
#include "aec/mask/mask_fbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "aec/api/fft512.h"
#include "aec/common/fe_codes.h"
#include "aec/common/fixed_fft.h"

namespace redezur {
namespace aec {
namespace {

// Mel scale written with the natural logarithm; 1000 Hz comes out close to 1000.
float Mel(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }

// Two draws of the 32-bit linear congruential generator per sample.
float NextUniformIndex(uint32_t* s) {
  *s = *s * 214013u + 2531011u;
  // The range is 1 to 32768: the added 1 keeps zero away from the logarithm in the dither.
  return static_cast<float>(((*s >> 16) & 0x7FFFu) + 1);
}

// Frame i of order o in the delta history.
float* DeltaFrame(mask_fbank* f, int32_t order, int64_t i) {
  const size_t frame = static_cast<size_t>(f->channels) * f->num_bins;
  // The orders lie one after another, each a ring of delta_depth frames. i counts frames since the
  // last configuration and must not be negative, or the remainder would be negative too.
  const size_t slot =
      static_cast<size_t>(order) * f->delta_depth + static_cast<size_t>(i % f->delta_depth);
  return f->delta_history.data() + slot * frame;
}

// Frame j of order o from the frames of order o - 1 around it.
void MakeDeltaFrame(mask_fbank* f, int32_t order, int64_t j) {
  const size_t n = static_cast<size_t>(f->channels) * f->num_bins;
  float* out = DeltaFrame(f, order, j);
  std::fill(out, out + n, 0.0f);
  for (int32_t k = 1; k <= f->delta_half; ++k) {
    const float* later = DeltaFrame(f, order - 1, j + k);
    const float* earlier = DeltaFrame(f, order - 1, j - k < 0 ? 0 : j - k);
    for (size_t i = 0; i < n; ++i) out[i] += static_cast<float>(k) * (later[i] - earlier[i]);
  }
  // With delta_half = 1 the norm is 1/2, which makes the result (later - earlier) / 2.
  for (size_t i = 0; i < n; ++i) out[i] *= f->delta_norm;
}

// Takes the newest base frame (order 0, already in the history); true when
// it completed a frame of every order, written to features channel by
// channel: the bins, then each order's deltas.
bool PushDeltaFrame(mask_fbank* f, float* features) {
  ++f->delta_count[0];
  for (int32_t o = 1; o <= f->delta_order; ++o) {
    // Frame n of an order needs frame n + delta_half of the order below. With two orders and
    // delta_half = 1, base frame 1 completes frame 0 of order 1; base frame 2 completes frame 1 of
    // order 1 and with it frame 0 of order 2. An order that cannot advance holds back those above
    // it.
    if (f->delta_count[o - 1] - 1 - f->delta_half < f->delta_count[o]) return false;
    MakeDeltaFrame(f, o, f->delta_count[o]);
    ++f->delta_count[o];
  }
  // The highest order lags the most, so its newest frame sets the index read from every order.
  const int64_t j = f->delta_count[f->delta_order] - 1;
  const size_t bins = static_cast<size_t>(f->num_bins);
  for (int32_t ch = 0; ch < f->channels; ++ch) {
    float* out = features + static_cast<size_t>(ch) * bins * (f->delta_order + 1);
    for (int32_t o = 0; o <= f->delta_order; ++o) {
      const float* in = DeltaFrame(f, o, j) + static_cast<size_t>(ch) * bins;
      std::copy(in, in + bins, out + static_cast<size_t>(o) * bins);
    }
  }
  return true;
}

mask_fbank_config Defaults(int32_t rate) {
  mask_fbank_config c{20, 40, 20, 0, 0.97f, 80, 0, 0, 1.1921e-07f};
  c.num_bins = rate == 8000 ? 60 : (rate == 48000 ? 120 : 80);
  return c;
}

}  // namespace

mask_fbank* mask_fbank_create(int32_t rate, int32_t input_dim) {
  if ((rate != 8000 && rate != 16000 && rate != 48000) || input_dim < 1) return nullptr;
  auto* f = new (std::nothrow) mask_fbank();
  if (f == nullptr) return nullptr;
  // The rate and the input size stay fixed from here on; later configurations are measured against
  // them.
  f->rate = rate;
  f->input_dim = input_dim;
  mask_fbank_config c = Defaults(rate);
  bool ok = false;
  try {
    ok = mask_fbank_configure(f, &c) == 0;
  } catch (const std::bad_alloc&) {
  }
  if (!ok) {
    delete f;
    return nullptr;
  }
  return f;
}

// The checks come before the first write to f, so a refused configuration leaves the bank as it
// was. Success restarts the stream: samples, delta frames and the dither seed begin anew.
int mask_fbank_configure(mask_fbank* f, const mask_fbank_config* c) {
  if (f == nullptr || c == nullptr) return kFeNullArgument;
  if (c->frame_ms <= 0 || c->shift_ms <= 0 || c->num_bins <= 0 || c->shift_ms > c->frame_ms ||
      c->low_freq < 0 || 2 * c->low_freq >= f->rate) {
    return kMaskConfigRefused;
  }
  const bool deltas = c->delta_order > 0 && c->delta_window > 0;
  const int32_t order = deltas ? c->delta_order : 0;
  // An even window counts as the odd one below it: 4 gives the same half of 1 as 3.
  const int32_t half = deltas ? (c->delta_window - 1) / 2 : 0;
  // A window without a frame on either side has no regression to take.
  if (deltas && half < 1) return kMaskConfigRefused;
  // The network's input holds channels x bins x (orders + 1) features.
  const int64_t per_channel = static_cast<int64_t>(c->num_bins) * (order + 1);
  // The channel count is not configured but follows from the network: an input of 160 with 80 bins
  // means 2 channels without deltas and 1 channel with one order.
  if (per_channel > f->input_dim || f->input_dim % per_channel != 0) return kMaskConfigRefused;
  const int32_t channels = static_cast<int32_t>(f->input_dim / per_channel);
  const int32_t frame_len = c->frame_ms * f->rate / 1000;
  const int32_t shift = c->shift_ms * f->rate / 1000;
  // The stage keeps the samples of the frames held back: they must stay
  // well inside its 32-bit ring positions.
  const int64_t held = static_cast<int64_t>(order) * half;
  if (held * shift > (int64_t{1} << 28)) return kMaskConfigRefused;
  int32_t fft_size = 1;
  while (fft_size < frame_len) fft_size *= 2;
  // Only these three sizes have a transform, so a frame is padded up to one of them: 640 samples
  // run in 1024.
  void (*fft)(float*, float*) = nullptr;
  if (fft_size == 512) fft = fft512_radix4;
  if (fft_size == 1024) fft = fft1024_forward;
  if (fft_size == 2048) fft = fft2048_forward;
  if (fft == nullptr || shift < 1) return kMaskConfigRefused;

  f->channels = channels;
  // Any nonzero low byte switches the dither on, and its value does not set the level. 256 has a
  // zero low byte and leaves it off.
  f->dither = static_cast<int8_t>(c->dither & 0xFF);
  f->energy_floor = c->energy_floor;
  f->seed = 17;
  f->frame_len = frame_len;
  f->inv_frame_len = 1.0f / static_cast<float>(frame_len);
  f->shift = shift;
  f->fft_size = fft_size;
  f->num_bins = c->num_bins;
  f->preemph = c->preemph;
  f->low_freq = c->low_freq;
  f->fft = fft;
  f->fill = 0;
  f->frames.assign(static_cast<size_t>(frame_len) * channels, 0);
  f->window.resize(static_cast<size_t>(frame_len));
  for (int32_t n = 0; n < frame_len; ++n) {
    f->window[n] = static_cast<float>(
        0.54 - 0.46 * std::cos(2.0 * M_PI * n / (frame_len > 1 ? frame_len - 1 : 1)));
  }
  const float lo = Mel(static_cast<float>(c->low_freq));
  // num_bins triangles need num_bins + 2 edges evenly spaced in mel, so the centre of one band is
  // the edge of its neighbours.
  const float step = (Mel(static_cast<float>(f->rate) / 2.0f) - lo) / (c->num_bins + 1);
  f->bin_ranges.assign(static_cast<size_t>(c->num_bins), 0);
  f->bin_weights.clear();
  for (int32_t i = 0; i < c->num_bins; ++i) {
    const float left = lo + i * step, centre = lo + (i + 1) * step, right = lo + (i + 2) * step;
    int32_t first = -1, last = -1;
    std::vector<float> w;
    for (int32_t k = 0; k < fft_size / 2; ++k) {
      const float m = Mel(static_cast<float>(k) * f->rate / fft_size);
      if (!(m > left && m < right)) continue;
      if (first < 0) first = k;
      last = k;
      w.push_back(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
    if (first < 0) {
      // A band too narrow for any FFT bin: one zero weight keeps it at the floor.
      first = last = 0;
      w.push_back(0.0f);
    }
    // Packed as the first bin and the count less one: bins 5 to 8 give 5 + (3 << 16). The weights
    // of the bands are strung together in band order, and mask_fbank_process relies on walking
    // them in that same order.
    f->bin_ranges[i] = (first & 0xFFFF) | ((last - first) << 16);
    f->bin_weights.insert(f->bin_weights.end(), w.begin(), w.end());
  }
  f->delta_order = order;
  f->delta_window = deltas ? c->delta_window : 0;
  f->delta_half = half;
  int64_t squares = 0;
  for (int32_t k = 1; k <= half; ++k) squares += static_cast<int64_t>(k) * k;
  // delta_half = 2 gives 1 + 4 = 5 and so a norm of 0.1.
  f->delta_norm = deltas ? static_cast<float>(1.0 / (2.0 * static_cast<double>(squares))) : 0.0f;
  // Each order must still hold its frame of the output (order x half frames
  // back) and the 2 x half + 1 frames the next order is made of.
  f->delta_depth = deltas ? static_cast<int32_t>(std::max<int64_t>(order, 2) * half + 1) : 0;
  f->delta_history.assign(static_cast<size_t>(order + 1) * f->delta_depth * channels * c->num_bins,
                          0.0f);
  f->delta_count.assign(deltas ? static_cast<size_t>(order + 1) : 0, 0);
  return 0;
}

void mask_fbank_bind_scratch(mask_fbank* f, float* scratch) {
  f->scratch_in = scratch;
  f->scratch_out = scratch + f->fft_size;
}

int mask_fbank_process(mask_fbank* f, const int16_t* hop, float* features) {
  if (f == nullptr || hop == nullptr || features == nullptr || f->scratch_in == nullptr)
    return kFeNullArgument;
  const int32_t keep = f->frame_len - f->shift;
  // With frames of 640 and a shift of 320, the first hop only fills and the second completes a
  // frame.
  const bool filling = f->fill < keep;
  for (int32_t ch = 0; ch < f->channels; ++ch) {
    int16_t* frame = f->frames.data() + static_cast<size_t>(ch) * f->frame_len;
    std::memmove(frame, frame + f->shift, static_cast<size_t>(keep) * 2);
    std::memcpy(frame + keep, hop + static_cast<size_t>(ch) * f->shift,
                static_cast<size_t>(f->shift) * 2);
  }
  if (filling) {
    f->fill += f->shift;
    return 0;
  }
  for (int32_t ch = 0; ch < f->channels; ++ch) {
    const int16_t* frame = f->frames.data() + static_cast<size_t>(ch) * f->frame_len;
    float* x = f->scratch_in;
    for (int32_t n = 0; n < f->frame_len; ++n) x[n] = frame[n];
    if (f->dither) {
      for (int32_t n = 0; n < f->frame_len; ++n) {
        // Box-Muller: the two draws become a radius and an angle, which adds normal noise with a
        // deviation of one 16-bit step. u1 stays above 0 and below 1, so the root gets a finite,
        // positive argument.
        const float u1 = NextUniformIndex(&f->seed) * 3.0516647e-05f;
        const float a = NextUniformIndex(&f->seed) * 1.9174175e-04f;
        x[n] += std::sqrt(-2.0f * std::log(u1)) * std::cos(a);
      }
    }
    float sum = 0.0f;
    for (int32_t n = 0; n < f->frame_len; ++n) sum += x[n];
    const float mean = sum * f->inv_frame_len;
    for (int32_t n = 0; n < f->frame_len; ++n) x[n] -= mean;
    // Runs backwards so that x[n - 1] is still the unfiltered sample. The first sample has no
    // predecessor and serves as its own.
    for (int32_t n = f->frame_len - 1; n >= 1; --n) x[n] -= f->preemph * x[n - 1];
    x[0] -= f->preemph * x[0];
    for (int32_t n = 0; n < f->frame_len; ++n) x[n] *= f->window[n];
    for (int32_t n = f->frame_len; n < f->fft_size; ++n) x[n] = 0.0f;
    f->fft(f->scratch_out, x);
    // Power spectrum into the input buffer, which the transform left as scratch.
    float* p = f->scratch_in;
    const float* s = f->scratch_out;
    const int32_t half = f->fft_size / 2;
    // The transform packs its two purely real bins in front: s[0] is zero frequency and s[1] is
    // half the rate.
    p[0] = s[0] * s[0];
    p[half] = s[1] * s[1];
    for (int32_t k = 1; k < half; ++k) p[k] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    // Starts over for each channel, then moves on by the count of each band.
    const float* w = f->bin_weights.data();
    // With deltas the bins go to the history first.
    float* out = f->delta_order > 0
                     ? DeltaFrame(f, 0, f->delta_count[0]) + static_cast<size_t>(ch) * f->num_bins
                     : features + static_cast<size_t>(ch) * f->num_bins;
    for (int32_t i = 0; i < f->num_bins; ++i) {
      const int32_t first = f->bin_ranges[i] & 0xFFFF;
      const int32_t count = (f->bin_ranges[i] >> 16) + 1;
      float e = 0.0f;
      for (int32_t k = 0; k < count; ++k) e += w[k] * p[first + k];
      w += count;
      // The floor keeps the logarithm finite; the default gives about -15.94 for silence.
      out[i] = std::log(e > f->energy_floor ? e : f->energy_floor);
    }
  }
  // Runs once per hop, after the channels have written their bins into the slot numbered
  // delta_count[0]; the count moves on only inside the call.
  if (f->delta_order > 0 && !PushDeltaFrame(f, features)) return 0;
  return f->channels;
}

int mask_fbank_get_config(const mask_fbank* f, mask_fbank_config* c) {
  if (f == nullptr || c == nullptr) return kFeNullArgument;
  c->low_freq = f->low_freq;
  // The milliseconds come back exactly, as the accepted rates are whole multiples of 1000.
  c->frame_ms = f->frame_len * 1000 / f->rate;
  c->shift_ms = f->shift * 1000 / f->rate;
  c->dither = f->dither;
  c->preemph = f->preemph;
  c->num_bins = f->num_bins;
  // Reads 0 when deltas are off, even if an order was asked for without a window.
  c->delta_order = f->delta_order;
  c->delta_window = f->delta_window;
  c->energy_floor = f->energy_floor;
  return 0;
}

void mask_fbank_free(mask_fbank* f) { delete f; }
int32_t mask_fbank_scratch_bytes(const mask_fbank* f) { return 8 * f->fft_size; }
int32_t mask_fbank_input_bytes(const mask_fbank* f) { return 2 * f->shift * f->channels; }
int32_t mask_fbank_output_bytes(const mask_fbank* f) {
  return 4 * f->num_bins * (f->delta_order + 1) * f->channels;
}
int32_t mask_fbank_delay(const mask_fbank* f) { return f->delta_order * f->delta_half; }

}  // namespace aec
}  // namespace redezur
