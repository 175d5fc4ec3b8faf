/*
 * Removes the echo of the reference channels from the microphone spectra, one frame per call, with
 * the output one frame behind the input. aec_process pushes the new frames into two histories of r
 * frames, refreshes the filters of the next few bins in turn, then filters the whole spectrum with
 * the taps held in the FIR. The histories feed this slow adaptation, while the FIR keeps a
 * reference history of its own for the subtraction. In two-stage mode a further filter works on
 * what the first leaves.
 */
#include "aec/filter/aec_stage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aec/common/fe_codes.h"
#include "aec/common/spectral_shifts.h"
#include "aec/common/sqrt_hann_window.h"

namespace redezur {
namespace {

// Number of calls, roughly, over which one round of bin updates is spread. Values are rounded up
// to a supported step: 3 gives 4 and 6 gives 8. Above 10 the answer is 20, except that 11 to 16
// give 16 when there are more than 160 bins.
int32_t Divisor(int32_t f, int32_t bins) {
  if (f <= 1) return 1;
  if (f == 2) return 2;
  if (f <= 4) return 4;
  if (f == 5) return 5;
  if (f <= 8) return 8;
  if (f <= 10) return 10;
  return bins > 160 && f < 17 ? 16 : 20;
}

int Build(aec* s, const aec_config* c) {
  s->mic_channels = c->mic_channels;
  s->ref_channels = c->ref_channels;
  s->bins = c->bins;
  int32_t m = c->taps;
  // r is a power of two of at least twice m, so the m wanted lags stay apart from lag -1, which
  // wraps to the last place: m = 10 gives r = 32 and 11 taps.
  int32_t r = 2;
  while (r < 2 * (m == 0 ? 16 : m)) r *= 2;
  s->r = r;
  s->taps = m == 0 ? 17 : m + 1;
  int32_t f = static_cast<int32_t>(c->mode);
  // Stands for two stages with 16 left for the divisor; 321 bins then give 321 / 16 = 20 bins per
  // call.
  if (f < 1) f = 116;
  s->two_stage = f >= 101;
  if (s->two_stage) f %= 100;
  int32_t per_call = c->bins / Divisor(f, c->bins);
  s->bins_per_call = per_call < 1 ? 1 : per_call;
  float lambda = c->step > 0 ? std::fmin(c->step, 1.0f) : (s->two_stage ? 0.85f : 0.8f);
  float lambda2 = s->two_stage ? 0.9f : 0.995f;
  // 0.3321928 is log2(10) / 10, so the power of two is a power ratio and its root an amplitude
  // factor: 6 dB gives about 1.995.
  s->gain = c->gain_db == 0.0f ? 1.0f : std::sqrt(std::pow(2.0f, c->gain_db * 0.3321928f));

  const int32_t mc = s->mic_channels, rc = s->ref_channels, bins = s->bins;
  int e = complex_cube_create(r, mc, bins, false, &s->mic_hist);
  if (e == kFeOk) e = complex_cube_create(r, rc, bins, false, &s->ref_hist);
  if (e == kFeOk) e = complex_vector_create(r, false, &s->seq);
  if (e == kFeOk) e = complex_vector_create(r, false, &s->w);
  if (e == kFeOk) e = complex_matrix_create(mc, r, false, &s->mic_mod);
  if (e == kFeOk) e = complex_matrix_create(rc, r, false, &s->ref_mod);
  if (e == kFeOk) e = complex_matrix_create(mc, r, false, &s->scratch_e);
  if (e == kFeOk) e = complex_matrix_create(mc, r, false, &s->scratch_y);
  if (e == kFeOk) e = float_vector_create(r, false, &s->window);
  if (e == kFeOk) sqrt_hann_window(s->window);
  if (e == kFeOk) e = real_fft_create(0, r, &s->fft);
  if (e == kFeOk) {
    s->filters = static_cast<aec_bin_filter**>(std::calloc(bins, sizeof(aec_bin_filter*)));
    if (s->filters == nullptr) e = kFeNoMemory;
  }
  for (int32_t k = 0; e == kFeOk && k < bins; ++k) {
    e = aec_bin_filter_create(k == 0 ? nullptr : s->filters[0], mc, rc, r, false, &s->filters[k],
                              lambda);
  }
  if (e == kFeOk) e = complex_matrix_create(mc, bins, true, &s->d_prev);
  if (e == kFeOk) e = complex_matrix_create(rc, bins, true, &s->x_prev);
  if (e == kFeOk) e = complex_matrix_create(mc, bins, false, &s->e1);
  if (e == kFeOk) e = complex_matrix_create(mc, bins, false, &s->y1);
  if (e == kFeOk) e = complex_matrix_create(mc, bins, false, &s->y2);
  if (e == kFeOk) e = aec_fir_create(rc, mc, bins, s->taps, &s->fir);
  if (e == kFeOk && s->two_stage) {
    e = aec_bin_filter_create(nullptr, mc, rc, bins, true, &s->second, lambda2);
  }
  return e;
}

// Modulation spectrum of one bin: the r frames of row [*][ch] at bin k, windowed.
void ModulationSpectrum(aec* s, const complex_cube* hist, int32_t ch, int32_t k, float* out) {
  float* seq = s->seq->data;
  for (int32_t t = 0; t < s->r; ++t) {
    const float* v = hist->row[t][ch] + 2 * k;
    seq[2 * t] = v[0] * s->window->data[t];
    seq[2 * t + 1] = v[1] * s->window->data[t];
  }
  real_fft_forward_complex(s->fft, seq, out);
}

// Re-estimates the filter of bin k and loads it into the FIR. The inverse transform of the updated
// weights gives one tap per frame of lag. The error and output in the scratch matrices go unused,
// because the FIR does the filtering.
void UpdateBin(aec* s, int32_t k) {
  for (int32_t j = 0; j < s->mic_channels; ++j)
    ModulationSpectrum(s, s->mic_hist, j, k, s->mic_mod->row[j]);
  for (int32_t l = 0; l < s->ref_channels; ++l)
    ModulationSpectrum(s, s->ref_hist, l, k, s->ref_mod->row[l]);
  aec_bin_filter* f = s->filters[k];
  aec_bin_filter_update(f, s->mic_mod, s->ref_mod, s->scratch_e, s->scratch_y);
  const complex_cube* weights = aec_bin_filter_weights(f);
  float* w = s->w->data;
  for (int32_t j = 0; j < s->mic_channels; ++j) {
    for (int32_t l = 0; l < s->ref_channels; ++l) {
      real_fft_inverse_complex(s->fft, weights->row[j][l], w);
      complex_matrix* taps = aec_fir_taps(s->fir, j, l);
      for (int32_t t = 0; t < s->taps; ++t) {
        // The target is the frame before the newest, so the newest reference lies at lag -1, which
        // the circular transform keeps at index r - 1. With r = 32 and 17 taps, tap 0 takes w[31],
        // tap 1 takes w[0] and tap 16 takes w[15]; the lags in between are dropped.
        const float* src = t == 0 ? w + 2 * (s->r - 1) : w + 2 * (t - 1);
        taps->row[t][2 * k] = src[0];
        taps->row[t][2 * k + 1] = src[1];
      }
    }
  }
}

void Subtract(complex_matrix* out, const complex_matrix* a, const complex_matrix* b) {
  for (int32_t j = 0; j < out->rows; ++j) {
    for (int32_t k = 0; k < out->groups * 8; ++k) out->row[j][k] = a->row[j][k] - b->row[j][k];
  }
}

}  // namespace

int aec_create(const void* config, fe_stage* record) {
  record->state = nullptr;
  if (config == nullptr) return kFeNullArgument;
  auto* s = static_cast<aec*>(std::calloc(1, sizeof(aec)));
  if (s == nullptr) return kFeNoMemory;
  record->state = s;  // a partly built state is left for the caller's aec_free
  return Build(s, static_cast<const aec_config*>(config));
}

void aec_free(void* state) {
  auto* s = static_cast<aec*>(state);
  if (s == nullptr) return;
  complex_cube_free(s->mic_hist);
  complex_cube_free(s->ref_hist);
  complex_vector_free(s->seq);
  complex_vector_free(s->w);
  complex_matrix_free(s->mic_mod);
  complex_matrix_free(s->ref_mod);
  complex_matrix_free(s->scratch_e);
  complex_matrix_free(s->scratch_y);
  float_vector_free(s->window);
  real_fft_free(s->fft);
  if (s->filters != nullptr) {
    // filter 0 owns what the others share: free it last
    for (int32_t k = s->bins - 1; k >= 0; --k) aec_bin_filter_free(s->filters[k]);
  }
  std::free(s->filters);
  complex_matrix_free(s->d_prev);
  complex_matrix_free(s->x_prev);
  complex_matrix_free(s->e1);
  complex_matrix_free(s->y1);
  complex_matrix_free(s->y2);
  aec_fir_free(s->fir);
  aec_bin_filter_free(s->second);
  std::free(s);
}

void aec_process(void* state, complex_matrix** table) {
  auto* s = static_cast<aec*>(state);
  const complex_matrix* d = table[0];
  const complex_matrix* x = table[1];
  complex_matrix* e = table[2];
  complex_matrix* y = table[3];

  complex_cube_rotate(s->mic_hist, kCubeD0Up, d);
  complex_cube_rotate(s->ref_hist, kCubeD0Up, x);
  // Taken after the rotation, so that row r - 2 is the frame just before the one pushed above.
  complex_cube_view_plane_row(s->d_prev, s->mic_hist, s->r - 2);
  complex_cube_view_plane_row(s->x_prev, s->ref_hist, s->r - 2);

  for (int32_t n = 0; n < s->bins_per_call; ++n) {
    int32_t k = s->next_bin;
    UpdateBin(s, k);
    s->next_bin = k + 1 == s->bins ? 0 : k + 1;
  }

  // The FIR gets the newest reference rather than x_prev, since tap 0 covers the extra frame. It
  // runs after the updates so that the new taps already act on this frame.
  aec_fir_filter(s->fir, x, s->y1);
  if (!s->two_stage) {
    for (int32_t j = 0; j < s->mic_channels; ++j) {
      std::memcpy(y->row[j], s->y1->row[j], sizeof(float) * s->y1->groups * 8);
    }
    Subtract(e, s->d_prev, s->y1);
  } else {
    Subtract(s->e1, s->d_prev, s->y1);
    // The first stage's error is the microphone signal of the second, so the full echo estimate is
    // the sum of both outputs.
    aec_bin_filter_update(s->second, s->e1, s->x_prev, e, s->y2);
    for (int32_t j = 0; j < s->mic_channels; ++j) {
      for (int32_t k = 0; k < y->groups * 8; ++k)
        y->row[j][k] = s->y2->row[j][k] + s->y1->row[j][k];
    }
  }
  // The gain touches E alone; Y keeps the level of the echo estimate.
  if (s->gain != 1.0f) {
    for (int32_t j = 0; j < s->mic_channels; ++j) {
      for (int32_t k = 0; k < e->groups * 8; ++k) e->row[j][k] *= s->gain;
    }
  }
}

}  // namespace redezur
