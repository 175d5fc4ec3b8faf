/*
 * Finds how far the reference runs ahead of the microphone and delays the reference to match.
 * tde_process applies the fixed delay, records the channel mean of both signals in rings, applies
 * the estimated delay, then does one step of a cycle that spreads the work over several blocks.
 * The first step looks for the correlation peak in the previous cycle's result, the middle steps
 * update a share of the bins each, and the last transforms new frames for the next cycle.
 * Estimation runs only while memory is lent through tde_set_work.
 */
#include "aec/delay/tde.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "aec/common/fe_codes.h"
#include "aec/delay/tde_fft.h"
#include "platform/cpu_features.h"

namespace redezur {
namespace {

constexpr int32_t kMinLag = 81;  // 5 ms at 16000 Hz
// Weights of the running cross-spectrum: the share of a past cycle shrinks by 0.6 each time, to
// about 0.08 after five cycles.
constexpr float kOld = 0.6f;
constexpr float kNew = 0.39999998f;

template <typename T>
T* Zeroed(size_t count) {
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

// Shares the half bins out over the steps of a cycle. The first and last steps get none, as they
// carry the peak search and the transforms; steps must be at least 3 so that a middle step exists.
// The entries add up to exactly half, so each bin is updated once per cycle.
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
  // Carries the fraction from step to step and adds a bin when it reaches one. With half = 16384
  // and steps = 5, q is 5461 and f about 0.33, so the first two middle steps take 5461 each and
  // the last takes the remaining 5462.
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

typedef float TdeLanes __attribute__((vector_size(16)));
typedef int16_t TdeShorts __attribute__((vector_size(8)));
typedef int32_t TdeIndices __attribute__((vector_size(16)));

inline TdeLanes LoadLanes(const float* p) {
  TdeLanes v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void StoreLanes(float* p, TdeLanes v) { std::memcpy(p, &v, sizeof(v)); }

inline TdeLanes SqrtLanes(TdeLanes v) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(v);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  return vsqrtq_f32(v);
#else
  return TdeLanes{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// Mean of the channels of one kind, written to the ring.
void WriteHistory(const int16_t* part, int32_t channels, int32_t block, int16_t* ring) {
  if (channels == 1) {
    std::memcpy(ring, part, sizeof(int16_t) * static_cast<size_t>(block));
    return;
  }
  // Channels lie one after the other, so sample i of channel ch is at ch * block + i. The division
  // truncates toward zero: 3 and 4 give 3, -3 and -4 give -3.
  for (int32_t i = 0; i < block; ++i) {
    int32_t sum = 0;
    for (int32_t ch = 0; ch < channels; ++ch) sum += part[ch * block + i];
    ring[i] = static_cast<int16_t>(sum / channels);
  }
}

// Turns the whitened cross-spectrum into a correlation and takes the place of its highest positive
// value as the lag. If nothing is above zero, best stays 0 and the current delay is kept.
void PeakSearch(tde* t) {
  const int32_t n = 2 * t->half;
  const int32_t half = t->half;
  tde_fft_inverse(t->fft, t->phat, t->bins, t->ifft_out);
  // The 1/N scale does not move the peak; it is kept so the values are the
  // normalised correlation.
  const float scale = 1.0f / static_cast<float>(n);
  // Each lane keeps its first strict improvement over 0 (a NaN never
  // wins); of the lanes holding the largest value the smallest index is
  // the first of equal maxima, as one scan in order finds it.
  float* out = t->ifft_out;
  const TdeLanes scale4 = {scale, scale, scale, scale};
  TdeLanes top = {0.0f, 0.0f, 0.0f, 0.0f};
  TdeIndices where = {0, 0, 0, 0};
  TdeIndices index = {0, 1, 2, 3};
  const TdeIndices step = {4, 4, 4, 4};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const TdeLanes v = LoadLanes(out + i) * scale4;
    StoreLanes(out + i, v);
    const TdeIndices better = v > top;
    top = better ? v : top;
    where = better ? index : where;
    index += step;
  }
  float best_value = 0.0f;
  int32_t best = 0;
  for (int l = 0; l < 4; ++l) {
    if (top[l] > best_value || (top[l] == best_value && top[l] > 0.0f && where[l] < best)) {
      best_value = top[l];
      best = where[l];
    }
  }
  for (; i < n; ++i) {
    out[i] *= scale;
    if (out[i] > best_value) {
      best_value = out[i];
      best = i;
    }
  }
  // The upper half of the circular result holds negative lags: with n = 32768, index 32608 becomes
  // -160, which means the reference leads by 160 samples.
  int32_t lag = best <= half ? best : best - n;
  t->last_lag = lag;
  // Only a reference lead of at least kMinLag is acted on, and only if it differs from the current
  // estimate by as much. After -160, a new -200 is ignored and -250 is taken.
  if (lag <= -kMinLag && std::abs(lag - t->estimate) >= kMinLag) {
    t->estimate = lag;
    delay_line_set_delay(t->ref_line, std::min(-lag, delay_line_max_delay(t->ref_line)));
    delay_line_set_delay(t->mic_line, 0);
  }
}

// One bin: S_k smoothed with Y conj(X), its power added to the cycle's
// energy, P_k := S_k / |S_k| (0 below 1e-6).
inline void UpdateBin(tde* t, const float* mic, const float* ref, int32_t k, int32_t re_at,
                      int32_t im_at) {
  float xr = mic[re_at], xi = mic[im_at];
  float yr = ref[re_at], yi = ref[im_at];
  float qr = yr * xr + yi * xi;  // Y conj(X)
  float qi = yi * xr - yr * xi;
  // smoothed keeps bin k at 2k and 2k + 1, while the spectra and phat use the transform's packed
  // order, hence the separate re_at and im_at.
  float* s = t->smoothed + 2 * k;
  s[0] = kOld * s[0] + kNew * qr;
  s[1] = kOld * s[1] + kNew * qi;
  float mag2 = s[0] * s[0] + s[1] * s[1];
  t->energy += mag2;
  float mag = std::sqrt(mag2);
  // Dividing by the magnitude leaves only the phase, so strong bins do not outweigh weak ones in
  // the peak search: (3, 4) becomes (0.6, 0.8). A NaN magnitude fails the test too and gives zero.
  if (mag >= 1e-6f) {
    t->phat[re_at] = s[0] / mag;
    t->phat[im_at] = s[1] / mag;
  } else {
    t->phat[re_at] = 0.0f;
    t->phat[im_at] = 0.0f;
  }
}

#if defined(__x86_64__)
// Eight bins at a time where the CPU has AVX2, with the same operations per
// bin (no fused multiply-adds) and the energy added in bin order. Returns
// the first bin it left.
__attribute__((target("avx2,fma"))) int32_t UpdateBinsAvx2(tde* t, const float* mic,
                                                           const float* ref, int32_t k,
                                                           int32_t end) {
  const __m256 old_weight = _mm256_set1_ps(kOld), new_weight = _mm256_set1_ps(kNew);
  const __m256 floor = _mm256_set1_ps(1e-6f);
  float energy = t->energy;
  alignas(32) float mag2s[8];
  // The shuffles take bins in the lane order 0 1 4 5 2 3 6 7; the unpacks
  // put them back.
  for (; k + 8 <= end && k + 8 <= t->half; k += 8) {
    const int32_t at = 2 * k - 1;
    const __m256 m0 = _mm256_loadu_ps(mic + at), m1 = _mm256_loadu_ps(mic + at + 8);
    const __m256 r0 = _mm256_loadu_ps(ref + at), r1 = _mm256_loadu_ps(ref + at + 8);
    const __m256 xr = _mm256_shuffle_ps(m0, m1, 0x88), xi = _mm256_shuffle_ps(m0, m1, 0xDD);
    const __m256 yr = _mm256_shuffle_ps(r0, r1, 0x88), yi = _mm256_shuffle_ps(r0, r1, 0xDD);
    const __m256 qr = _mm256_add_ps(_mm256_mul_ps(yr, xr), _mm256_mul_ps(yi, xi));
    const __m256 qi = _mm256_sub_ps(_mm256_mul_ps(yi, xr), _mm256_mul_ps(yr, xi));
    float* sp = t->smoothed + 2 * k;
    const __m256 s0 = _mm256_loadu_ps(sp), s1 = _mm256_loadu_ps(sp + 8);
    const __m256 sr = _mm256_add_ps(_mm256_mul_ps(old_weight, _mm256_shuffle_ps(s0, s1, 0x88)),
                                    _mm256_mul_ps(new_weight, qr));
    const __m256 si = _mm256_add_ps(_mm256_mul_ps(old_weight, _mm256_shuffle_ps(s0, s1, 0xDD)),
                                    _mm256_mul_ps(new_weight, qi));
    _mm256_storeu_ps(sp, _mm256_unpacklo_ps(sr, si));
    _mm256_storeu_ps(sp + 8, _mm256_unpackhi_ps(sr, si));
    const __m256 mag2 = _mm256_add_ps(_mm256_mul_ps(sr, sr), _mm256_mul_ps(si, si));
    _mm256_store_ps(mag2s, mag2);
    // Lanes 0, 1, 4, 5 hold bins k to k + 3 and lanes 2, 3, 6, 7 the next four; another order
    // would round differently from the bin-by-bin loop.
    energy += mag2s[0];
    energy += mag2s[1];
    energy += mag2s[4];
    energy += mag2s[5];
    energy += mag2s[2];
    energy += mag2s[3];
    energy += mag2s[6];
    energy += mag2s[7];
    const __m256 mag = _mm256_sqrt_ps(mag2);
    const __m256 keep = _mm256_cmp_ps(mag, floor, _CMP_GE_OQ);
    // Where mag is zero the quotient is NaN; the mask turns it into 0, as the branch in UpdateBin
    // does.
    const __m256 pr = _mm256_and_ps(keep, _mm256_div_ps(sr, mag));
    const __m256 pi = _mm256_and_ps(keep, _mm256_div_ps(si, mag));
    _mm256_storeu_ps(t->phat + at, _mm256_unpacklo_ps(pr, pi));
    _mm256_storeu_ps(t->phat + at + 8, _mm256_unpackhi_ps(pr, pi));
  }
  t->energy = energy;
  return k;
}
#endif

// Processes the next count bins from bin_cursor; a count of zero leaves the state as it is. All of
// a cycle's shares must be done before the next Transform, which overwrites the spectra read here.
void UpdateCrossSpectrum(tde* t, int32_t count) {
  const int32_t n = 2 * t->half;
  const float* mic = t->spectra;
  const float* ref = t->spectra + n;
  int32_t k = t->bin_cursor;
  const int32_t end = t->bin_cursor + count;
  if (k == 0 && k < end) {
    // Bin 0 goes alone because its two values sit at opposite ends of the packed spectrum, 0 and n
    // - 1, not side by side.
    UpdateBin(t, mic, ref, 0, 0, n - 1);
    ++k;
  }
  // Four bins at a time with the same operations per bin as UpdateBin
  // (square root and division are exact in every lane); the energy is
  // still added bin by bin in order, so the sums are the same bits.
  const TdeLanes old_weight = {kOld, kOld, kOld, kOld};
  const TdeLanes new_weight = {kNew, kNew, kNew, kNew};
  const TdeLanes floor = {1e-6f, 1e-6f, 1e-6f, 1e-6f};
  const TdeLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
#if defined(__x86_64__)
  if (t->wide) k = UpdateBinsAvx2(t, mic, ref, k, end);
#endif
  float energy = t->energy;
  for (; k + 4 <= end && k + 4 <= t->half; k += 4) {
    const int32_t at = 2 * k - 1;
    const TdeLanes m0 = LoadLanes(mic + at), m1 = LoadLanes(mic + at + 4);
    const TdeLanes r0 = LoadLanes(ref + at), r1 = LoadLanes(ref + at + 4);
    const TdeLanes xr = {m0[0], m0[2], m1[0], m1[2]}, xi = {m0[1], m0[3], m1[1], m1[3]};
    const TdeLanes yr = {r0[0], r0[2], r1[0], r1[2]}, yi = {r0[1], r0[3], r1[1], r1[3]};
    const TdeLanes qr = yr * xr + yi * xi;
    const TdeLanes qi = yi * xr - yr * xi;
    float* sp = t->smoothed + 2 * k;
    const TdeLanes s0 = LoadLanes(sp), s1 = LoadLanes(sp + 4);
    const TdeLanes sr = old_weight * TdeLanes{s0[0], s0[2], s1[0], s1[2]} + new_weight * qr;
    const TdeLanes si = old_weight * TdeLanes{s0[1], s0[3], s1[1], s1[3]} + new_weight * qi;
    StoreLanes(sp, TdeLanes{sr[0], si[0], sr[1], si[1]});
    StoreLanes(sp + 4, TdeLanes{sr[2], si[2], sr[3], si[3]});
    const TdeLanes mag2 = sr * sr + si * si;
    energy += mag2[0];
    energy += mag2[1];
    energy += mag2[2];
    energy += mag2[3];
    const TdeLanes mag = SqrtLanes(mag2);
    const auto keep = mag >= floor;
    const TdeLanes pr = keep ? sr / mag : zero;
    const TdeLanes pi = keep ? si / mag : zero;
    StoreLanes(t->phat + at, TdeLanes{pr[0], pi[0], pr[1], pi[1]});
    StoreLanes(t->phat + at + 4, TdeLanes{pr[2], pi[2], pr[3], pi[3]});
  }
  t->energy = energy;
  for (; k < end; ++k) UpdateBin(t, mic, ref, k, 2 * k - 1, 2 * k);
  t->bin_cursor = end;
}

// The windowed frame goes to the transform as its even samples, then its
// odd ones.
void Transform(tde* t, const int16_t* ring, float* spectrum) {
  const int32_t n = 2 * t->half;
  // Straight into the transform's work arrays: the lent frame is not needed.
  float* even = tde_fft_even(t->bins);
  float* odd = tde_fft_odd(t->bins, n);
  const float* window = t->window;
  int32_t p = t->read_pos;
  int32_t i = 0;
  while (i < n) {
    // Unbroken up to the ring's end, then again from its start.
    const int32_t start = i;
    const int32_t stop = std::min(n, i + (t->ring_len - p));
    const int16_t* src = ring + p;
    // The vector path splits samples into even and odd by their place in the group, so it needs an
    // even start. A stretch that begins at an odd index after the wrap takes the scalar loop.
    if ((start & 1) == 0) {
      for (; i + 8 <= stop; i += 8) {
#if defined(__SSE2__)
        // Sign-extended by the shift of each sample from the high half.
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (i - start)));
        const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));
        const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(raw, raw), 16));
        const __m128 u = _mm_mul_ps(lo, _mm_loadu_ps(window + i));
        const __m128 v = _mm_mul_ps(hi, _mm_loadu_ps(window + i + 4));
        _mm_storeu_ps(even + i / 2, _mm_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(odd + i / 2, _mm_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1)));
#else
        TdeShorts a, b;
        std::memcpy(&a, src + (i - start), sizeof(a));
        std::memcpy(&b, src + (i - start) + 4, sizeof(b));
        const TdeLanes u = __builtin_convertvector(a, TdeLanes) * LoadLanes(window + i);
        const TdeLanes v = __builtin_convertvector(b, TdeLanes) * LoadLanes(window + i + 4);
        StoreLanes(even + i / 2, TdeLanes{u[0], u[2], v[0], v[2]});
        StoreLanes(odd + i / 2, TdeLanes{u[1], u[3], v[1], v[3]});
#endif
      }
    }
    for (; i < stop; ++i) {
      const float v = src[i - start] * window[i];
      if ((i & 1) == 0) {
        even[i >> 1] = v;
      } else {
        odd[i >> 1] = v;
      }
    }
    p += stop - start;
    if (p == t->ring_len) p = 0;
  }
  tde_fft_forward(t->fft, t->bins, spectrum);
}

int CreateEstimation(tde* t, int32_t tail) {
  const int32_t block = t->block;
  // A tail of 0 means 16000 samples. The length is cut to whole blocks but kept at three or more,
  // so that steps is never below 3.
  int32_t d = tail < 1 ? 16000 : tail;
  d = std::max(d / block * block, 3 * block);
  // Doubles to a power of two of at least 2d, stopping at 2^30: d = 16000 gives n = 32768 and half
  // = 16384.
  int64_t n = 1;
  while (n < 2 * static_cast<int64_t>(d) && n < (int64_t{1} << 30)) n <<= 1;
  t->half = static_cast<int32_t>(n / 2);
  t->steps = std::min(d, 5 * block) / block;
  // The largest whole number of blocks not above block + n, and so more than n: block 160 and n =
  // 32768 give 205 * 160 = 32800. Whole blocks let WriteHistory write without a wrap, and a frame
  // of n samples fits.
  t->ring_len = block * ((block + static_cast<int32_t>(n)) / block);
  t->window = Zeroed<float>(n);
  t->ring = Zeroed<int16_t>(2 * static_cast<size_t>(t->ring_len));
  t->spectra = Zeroed<float>(2 * n);
  t->smoothed = Zeroed<float>(n);
  t->phat = Zeroed<float>(n);
  t->partition = Zeroed<int32_t>(t->steps);
  t->bins = Zeroed<float>(static_cast<size_t>(tde_fft_work_floats(static_cast<int32_t>(n))));
  if (!t->window || !t->ring || !t->spectra || !t->smoothed || !t->phat || !t->partition ||
      !t->bins) {
    return kFeNoMemory;
  }
  int fft_rc = tde_fft_create(static_cast<int32_t>(n), t->wide != 0, &t->fft);
  if (fft_rc == kFeNoMemory) return kFeNoMemory;
  if (fft_rc != kFeOk) return kFeFftSetupFailed;
  for (int64_t i = 0; i < n; ++i) {
    double c = std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    // The window also scales 16-bit samples to the range -1 to 1: 16384 at its centre, where the
    // Hann root is 1, becomes 0.5.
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
  t->wide = platform::CpuHasAvx2Fma() ? 1 : 0;
  // Without a reference, or with neither an offset nor a tail, an object is still returned, and
  // tde_process then leaves the samples alone.
  if (ref_channels < 1 || (fixed_offset == 0 && tail < 0)) {
    t->mode = kTdeOff;
    *out = t;
    return kFeOk;
  }
  t->mode = tail < 0 ? kTdeFixedOnly : kTdeEstimate;
  int rc = kFeOk;
  // A positive offset delays the microphone and a negative one the reference, each by a constant
  // amount.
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

// Bytes for two float buffers of 2 * half each: half = 16384 gives 262144. Zero in the modes that
// do not estimate.
int tde_work_size(const tde* t) { return t == nullptr ? 0 : t->half * 16; }

// Splits the lent memory into those two buffers. The caller keeps ownership, as tde_free does not
// release it, and must keep it valid while tde_process uses it. Passing null stops the estimation.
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

  // The rings take the signals after the fixed delay but before the estimated one. Recorded later,
  // they would already contain the correction, and the search would measure only the remainder
  // while treating it as the whole lag.
  WriteHistory(mic, t->mic_channels, t->block, t->ring + t->write_pos);
  WriteHistory(ref, t->ref_channels, t->block, t->ring + t->ring_len + t->write_pos);
  t->write_pos += t->block;
  if (t->write_pos >= t->ring_len) t->write_pos = 0;

  delay_line_process(t->mic_line, mic);
  delay_line_process(t->ref_line, ref);

  if (t->step == 0) {
    // energy sums the power of the smoothed cross-spectrum over the cycle just ended; below a mean
    // of 0.01 per bin the search is skipped and the delay stays. The first cycle works on zeroed
    // spectra, so it never passes.
    if (t->energy / static_cast<float>(t->half) >= 0.01f) PeakSearch(t);
    t->energy = 0.0f;
  }
  UpdateCrossSpectrum(t, t->partition[t->step]);
  if (++t->step == t->steps) {
    // Comes only after the last share of bins, since it overwrites the spectra. Both rings are
    // read from the same read_pos, so the two frames stay aligned in time.
    Transform(t, t->ring, t->spectra);
    Transform(t, t->ring + t->ring_len, t->spectra + 2 * t->half);
    t->step = 0;
    t->bin_cursor = 0;
    t->read_pos =
        static_cast<int32_t>((static_cast<int64_t>(t->read_pos) + 2 * t->half) % t->ring_len);
  }
}

// Both parts share a sign, negative when the reference is delayed: an offset of -100 with an
// estimate of -160 gives -260.
int tde_delay(const tde* t) { return t->fixed_offset + t->estimate; }

void tde_free(tde* t) {
  if (t == nullptr) return;
  delay_line_free(t->fixed_mic_line);
  delay_line_free(t->fixed_ref_line);
  delay_line_free(t->mic_line);
  delay_line_free(t->ref_line);
  tde_fft_free(t->fft);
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
