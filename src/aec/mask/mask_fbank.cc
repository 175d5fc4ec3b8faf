#include "aec/mask/mask_fbank.h"

#include <cmath>
#include <cstring>
#include <new>

#include "aec/api/fft512.h"
#include "aec/common/fe_codes.h"
#include "aec/common/fixed_fft.h"

namespace redezur {
namespace aec {
namespace {

float Mel(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }

// Two draws of the 32-bit linear congruential generator per sample.
float NextUniformIndex(uint32_t* s) {
  *s = *s * 214013u + 2531011u;
  return static_cast<float>(((*s >> 16) & 0x7FFFu) + 1);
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

int mask_fbank_configure(mask_fbank* f, const mask_fbank_config* c) {
  if (f == nullptr || c == nullptr) return kFeNullArgument;
  if (c->frame_ms <= 0 || c->shift_ms <= 0 || c->num_bins <= 0 || c->shift_ms > c->frame_ms ||
      c->low_freq < 0 || 2 * c->low_freq >= f->rate) {
    return kMaskConfigRefused;
  }
  // Regression deltas are not built: no configuration turns them on, and
  // features without them would not be what the model expects.
  if (c->delta_order > 0 && c->delta_window > 0) return kMaskConfigRefused;
  // The network's input holds channels x bins features.
  if (f->input_dim % c->num_bins != 0) return kMaskConfigRefused;
  const int32_t channels = f->input_dim / c->num_bins;
  const int32_t frame_len = c->frame_ms * f->rate / 1000;
  const int32_t shift = c->shift_ms * f->rate / 1000;
  int32_t fft_size = 1;
  while (fft_size < frame_len) fft_size *= 2;
  void (*fft)(float*, float*) = nullptr;
  if (fft_size == 512) fft = fft512_radix4;
  if (fft_size == 1024) fft = fft1024_forward;
  if (fft_size == 2048) fft = fft2048_forward;
  if (fft == nullptr || shift < 1) return kMaskConfigRefused;

  f->channels = channels;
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
    f->bin_ranges[i] = (first & 0xFFFF) | ((last - first) << 16);
    f->bin_weights.insert(f->bin_weights.end(), w.begin(), w.end());
  }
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
        const float u1 = NextUniformIndex(&f->seed) * 3.0516647e-05f;
        const float a = NextUniformIndex(&f->seed) * 1.9174175e-04f;
        x[n] += std::sqrt(-2.0f * std::log(u1)) * std::cos(a);
      }
    }
    float sum = 0.0f;
    for (int32_t n = 0; n < f->frame_len; ++n) sum += x[n];
    const float mean = sum * f->inv_frame_len;
    for (int32_t n = 0; n < f->frame_len; ++n) x[n] -= mean;
    for (int32_t n = f->frame_len - 1; n >= 1; --n) x[n] -= f->preemph * x[n - 1];
    x[0] -= f->preemph * x[0];
    for (int32_t n = 0; n < f->frame_len; ++n) x[n] *= f->window[n];
    for (int32_t n = f->frame_len; n < f->fft_size; ++n) x[n] = 0.0f;
    f->fft(f->scratch_out, x);
    // Power spectrum into the input buffer, which the transform left as scratch.
    float* p = f->scratch_in;
    const float* s = f->scratch_out;
    const int32_t half = f->fft_size / 2;
    p[0] = s[0] * s[0];
    p[half] = s[1] * s[1];
    for (int32_t k = 1; k < half; ++k) p[k] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    const float* w = f->bin_weights.data();
    float* out = features + static_cast<size_t>(ch) * f->num_bins;
    for (int32_t i = 0; i < f->num_bins; ++i) {
      const int32_t first = f->bin_ranges[i] & 0xFFFF;
      const int32_t count = (f->bin_ranges[i] >> 16) + 1;
      float e = 0.0f;
      for (int32_t k = 0; k < count; ++k) e += w[k] * p[first + k];
      w += count;
      out[i] = std::log(e > f->energy_floor ? e : f->energy_floor);
    }
  }
  return f->channels;
}

int mask_fbank_get_config(const mask_fbank* f, mask_fbank_config* c) {
  if (f == nullptr || c == nullptr) return kFeNullArgument;
  c->low_freq = f->low_freq;
  c->frame_ms = f->frame_len * 1000 / f->rate;
  c->shift_ms = f->shift * 1000 / f->rate;
  c->dither = f->dither;
  c->preemph = f->preemph;
  c->num_bins = f->num_bins;
  c->delta_order = 0;
  c->energy_floor = f->energy_floor;
  return 0;
}

void mask_fbank_free(mask_fbank* f) { delete f; }
int32_t mask_fbank_scratch_bytes(const mask_fbank* f) { return 8 * f->fft_size; }
int32_t mask_fbank_input_bytes(const mask_fbank* f) { return 2 * f->shift * f->channels; }
int32_t mask_fbank_output_bytes(const mask_fbank* f) { return 4 * f->num_bins * f->channels; }
int32_t mask_fbank_delay(const mask_fbank*) { return 0; }

}  // namespace aec
}  // namespace redezur
