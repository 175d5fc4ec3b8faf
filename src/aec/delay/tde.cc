#include "aec/delay/tde.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

constexpr int32_t kMinLag = 81;  // 5 ms at 16000 Hz
constexpr float kOld = 0.6f;
constexpr float kNew = 0.39999998f;

template <typename T>
T* Zeroed(size_t count) {
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

void BuildPartition(tde* t) {
  const int32_t steps = t->steps;
  t->partition[0] = 0;
  t->partition[steps - 1] = 0;
  if (steps == 3) {
    t->partition[1] = t->half;
    return;
  }
  const int32_t u = steps - 2;
  const int32_t q = t->half / u;
  const float f = static_cast<float>(t->half) / u - q;
  float acc = 0.0f;
  int32_t used = 0;
  for (int32_t i = 1; i <= steps - 3; ++i) {
    int32_t n = q;
    acc += f;
    if (acc >= 1.0f) {
      ++n;
      acc -= 1.0f;
    }
    t->partition[i] = n;
    used += n;
  }
  t->partition[steps - 2] = t->half - used;
}

// Mean of the channels of one kind, written to the ring.
void WriteHistory(const int16_t* part, int32_t channels, int32_t block, int16_t* ring) {
  for (int32_t i = 0; i < block; ++i) {
    int32_t sum = 0;
    for (int32_t ch = 0; ch < channels; ++ch) sum += part[ch * block + i];
    ring[i] = static_cast<int16_t>(sum / channels);
  }
}

void PeakSearch(tde* t) {
  const int32_t n = 2 * t->half;
  const int32_t half = t->half;
  auto* bins = reinterpret_cast<kiss_fft_cpx*>(t->bins);
  bins[0].r = t->phat[0];
  bins[0].i = 0.0f;
  for (int32_t k = 1; k < half; ++k) {
    bins[k].r = t->phat[2 * k - 1];
    bins[k].i = t->phat[2 * k];
  }
  bins[half].r = t->phat[n - 1];
  bins[half].i = 0.0f;
  kiss_fftri(t->fft_inverse, bins, t->ifft_out);
  // The 1/N scale does not move the peak; it is kept so the values are the
  // normalised correlation.
  const float scale = 1.0f / static_cast<float>(n);
  int32_t best = 0;
  float best_value = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    float v = t->ifft_out[i] * scale;
    t->ifft_out[i] = v;
    if (v > best_value) {
      best_value = v;
      best = i;
    }
  }
  int32_t lag = best <= half ? best : best - n;
  t->last_lag = lag;
  if (lag <= -kMinLag && std::abs(lag - t->estimate) >= kMinLag) {
    t->estimate = lag;
    delay_line_set_delay(t->ref_line, std::min(-lag, delay_line_max_delay(t->ref_line)));
    delay_line_set_delay(t->mic_line, 0);
  }
}

void UpdateCrossSpectrum(tde* t, int32_t count) {
  const int32_t n = 2 * t->half;
  const float* mic = t->spectra;
  const float* ref = t->spectra + n;
  for (int32_t k = t->bin_cursor; k < t->bin_cursor + count; ++k) {
    int32_t re_at = k == 0 ? 0 : 2 * k - 1;
    int32_t im_at = k == 0 ? n - 1 : 2 * k;
    float xr = mic[re_at], xi = mic[im_at];
    float yr = ref[re_at], yi = ref[im_at];
    float qr = yr * xr + yi * xi;  // Y conj(X)
    float qi = yi * xr - yr * xi;
    float* s = t->smoothed + 2 * k;
    s[0] = kOld * s[0] + kNew * qr;
    s[1] = kOld * s[1] + kNew * qi;
    float mag2 = s[0] * s[0] + s[1] * s[1];
    t->energy += mag2;
    float mag = std::sqrt(mag2);
    if (mag >= 1e-6f) {
      t->phat[re_at] = s[0] / mag;
      t->phat[im_at] = s[1] / mag;
    } else {
      t->phat[re_at] = 0.0f;
      t->phat[im_at] = 0.0f;
    }
  }
  t->bin_cursor += count;
}

void Transform(tde* t, const int16_t* ring, float* spectrum) {
  const int32_t n = 2 * t->half;
  int32_t p = t->read_pos;
  for (int32_t i = 0; i < n; ++i) {
    t->frame[i] = ring[p] * t->window[i];
    if (++p == t->ring_len) p = 0;
  }
  auto* bins = reinterpret_cast<kiss_fft_cpx*>(t->bins);
  kiss_fftr(t->fft_forward, t->frame, bins);
  spectrum[0] = bins[0].r;
  for (int32_t k = 1; k < t->half; ++k) {
    spectrum[2 * k - 1] = bins[k].r;
    spectrum[2 * k] = bins[k].i;
  }
  spectrum[n - 1] = bins[t->half].r;
}

int CreateEstimation(tde* t, int32_t tail) {
  const int32_t block = t->block;
  int32_t d = tail < 1 ? 16000 : tail;
  d = std::max(d / block * block, 3 * block);
  int64_t n = 1;
  while (n < 2 * static_cast<int64_t>(d) && n < (int64_t{1} << 30)) n <<= 1;
  t->half = static_cast<int32_t>(n / 2);
  t->steps = std::min(d, 5 * block) / block;
  t->ring_len = block * ((block + static_cast<int32_t>(n)) / block);
  t->window = Zeroed<float>(n);
  t->ring = Zeroed<int16_t>(2 * static_cast<size_t>(t->ring_len));
  t->spectra = Zeroed<float>(2 * n);
  t->smoothed = Zeroed<float>(n);
  t->phat = Zeroed<float>(n);
  t->partition = Zeroed<int32_t>(t->steps);
  t->bins = Zeroed<float>(2 * (static_cast<size_t>(t->half) + 1));
  if (!t->window || !t->ring || !t->spectra || !t->smoothed || !t->phat || !t->partition ||
      !t->bins) {
    return kFeNoMemory;
  }
  t->fft_forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  t->fft_inverse = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  if (t->fft_forward == nullptr || t->fft_inverse == nullptr) return kFeFftSetupFailed;
  for (int64_t i = 0; i < n; ++i) {
    double c = std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    t->window[i] = static_cast<float>(std::sqrt(std::fmax(0.0, 0.5 - 0.5 * c)) / 32768.0);
  }
  BuildPartition(t);
  int rc = delay_line_create(t->mic_channels, block, t->half, &t->mic_line);
  if (rc == kFeOk) rc = delay_line_create(t->ref_channels, block, t->half, &t->ref_line);
  return rc;
}

}  // namespace

int tde_create(int32_t mic_channels, int32_t ref_channels, int32_t block, int32_t fixed_offset,
               int32_t tail, tde** out) {
  *out = nullptr;
  if (mic_channels < 1 || block < 1) return kFeInvalidValue;
  tde* t = Zeroed<tde>(1);
  if (t == nullptr) return kFeNoMemory;
  t->mic_channels = mic_channels;
  t->ref_channels = ref_channels;
  t->block = block;
  t->fixed_offset = fixed_offset;
  if (ref_channels < 1 || (fixed_offset == 0 && tail < 0)) {
    t->mode = kTdeOff;
    *out = t;
    return kFeOk;
  }
  t->mode = tail < 0 ? kTdeFixedOnly : kTdeEstimate;
  int rc = kFeOk;
  if (fixed_offset > 0) {
    rc = delay_line_create(mic_channels, block, fixed_offset, &t->fixed_mic_line);
    if (rc == kFeOk) delay_line_set_delay(t->fixed_mic_line, fixed_offset);
  } else if (fixed_offset < 0) {
    rc = delay_line_create(ref_channels, block, -fixed_offset, &t->fixed_ref_line);
    if (rc == kFeOk) delay_line_set_delay(t->fixed_ref_line, -fixed_offset);
  }
  if (rc == kFeOk && t->mode == kTdeEstimate) rc = CreateEstimation(t, tail);
  if (rc != kFeOk) {
    tde_free(t);
    return rc;
  }
  *out = t;
  return kFeOk;
}

int tde_work_size(const tde* t) { return t == nullptr ? 0 : t->half * 16; }

void tde_set_work(tde* t, void* memory) {
  if (t == nullptr) return;
  auto* f = static_cast<float*>(memory);
  t->ifft_out = f;
  t->frame = f == nullptr ? nullptr : f + 2 * t->half;
}

void tde_process(tde* t, int16_t* samples) {
  if (t->mode == kTdeOff) return;
  int16_t* mic = samples;
  int16_t* ref = samples + t->mic_channels * t->block;
  if (t->fixed_mic_line != nullptr) delay_line_process(t->fixed_mic_line, mic);
  if (t->fixed_ref_line != nullptr) delay_line_process(t->fixed_ref_line, ref);
  // Without lent work memory there is nowhere to transform: only the fixed delay.
  if (t->mode != kTdeEstimate || t->frame == nullptr) return;

  WriteHistory(mic, t->mic_channels, t->block, t->ring + t->write_pos);
  WriteHistory(ref, t->ref_channels, t->block, t->ring + t->ring_len + t->write_pos);
  t->write_pos += t->block;
  if (t->write_pos >= t->ring_len) t->write_pos = 0;

  delay_line_process(t->mic_line, mic);
  delay_line_process(t->ref_line, ref);

  if (t->step == 0) {
    if (t->energy / static_cast<float>(t->half) >= 0.01f) PeakSearch(t);
    t->energy = 0.0f;
  }
  UpdateCrossSpectrum(t, t->partition[t->step]);
  if (++t->step == t->steps) {
    Transform(t, t->ring, t->spectra);
    Transform(t, t->ring + t->ring_len, t->spectra + 2 * t->half);
    t->step = 0;
    t->bin_cursor = 0;
    t->read_pos =
        static_cast<int32_t>((static_cast<int64_t>(t->read_pos) + 2 * t->half) % t->ring_len);
  }
}

int tde_delay(const tde* t) { return t->fixed_offset + t->estimate; }

void tde_free(tde* t) {
  if (t == nullptr) return;
  delay_line_free(t->fixed_mic_line);
  delay_line_free(t->fixed_ref_line);
  delay_line_free(t->mic_line);
  delay_line_free(t->ref_line);
  kiss_fftr_free(t->fft_forward);
  kiss_fftr_free(t->fft_inverse);
  std::free(t->bins);
  std::free(t->ring);
  std::free(t->spectra);
  std::free(t->smoothed);
  std::free(t->phat);
  std::free(t->partition);
  std::free(t->window);
  std::free(t);
}

}  // namespace redezur
