/*
 * Filters reference spectra over time, separately in each bin, to give one output spectrum per
 * microphone. Each reference has a history of past frames, and each microphone and reference pair
 * has a coefficient matrix of the same shape. A call to aec_fir_filter moves the histories on by
 * one frame, so it belongs once to each block. The coefficients are not adapted here; they are
 * reached through aec_fir_taps.
 */
#include "aec/filter/aec_fir.h"

#include <cstdlib>
#include <cstring>

#include "aec/common/fe_codes.h"
#include "aec/common/spectral_shifts.h"

namespace redezur {

int aec_fir_create(int32_t ref_channels, int32_t mic_channels, int32_t bins, int32_t taps,
                   aec_fir** out) {
  *out = nullptr;
  auto* f = static_cast<aec_fir*>(std::calloc(1, sizeof(aec_fir)));
  if (f == nullptr) return kFeNoMemory;
  f->ref_channels = ref_channels;
  f->mic_channels = mic_channels;
  f->bins = bins;
  f->taps = taps;
  f->history = static_cast<complex_matrix**>(std::calloc(ref_channels, sizeof(complex_matrix*)));
  f->tap = static_cast<complex_matrix**>(
      std::calloc(static_cast<size_t>(ref_channels) * mic_channels, sizeof(complex_matrix*)));
  // Either pointer array may have failed alone; aec_fir_free checks each before walking it.
  int rc = f->history != nullptr && f->tap != nullptr ? kFeOk : kFeNoMemory;
  for (int32_t l = 0; rc == kFeOk && l < ref_channels; ++l) {
    rc = complex_matrix_create(taps, bins, false, &f->history[l]);
  }
  for (int32_t p = 0; rc == kFeOk && p < ref_channels * mic_channels; ++p) {
    rc = complex_matrix_create(taps, bins, false, &f->tap[p]);
  }
  if (rc == kFeOk) rc = complex_vector_create(bins, false, &f->acc);
  if (rc != kFeOk) {
    aec_fir_free(f);
    return rc;
  }
  *out = f;
  return kFeOk;
}

void aec_fir_free(aec_fir* f) {
  if (f == nullptr) return;
  if (f->history != nullptr) {
    for (int32_t l = 0; l < f->ref_channels; ++l) complex_matrix_free(f->history[l]);
  }
  if (f->tap != nullptr) {
    for (int32_t p = 0; p < f->ref_channels * f->mic_channels; ++p) complex_matrix_free(f->tap[p]);
  }
  std::free(f->history);
  std::free(f->tap);
  complex_vector_free(f->acc);
  std::free(f);
}

complex_matrix* aec_fir_taps(aec_fir* f, int32_t mic, int32_t ref) {
  // References vary fastest: with two of them, microphone 1 and reference 0 use entry 2. The
  // filter keeps ownership of the matrix returned.
  return f->tap[mic * f->ref_channels + ref];
}

void aec_fir_filter(aec_fir* f, const complex_matrix* x, complex_matrix* y) {
  const int32_t floats = f->acc->groups * 8;
  // A view without storage of its own, pointed at each row of x in turn.
  complex_vector row{f->bins, f->acc->groups, nullptr, nullptr};
  // All histories advance before any output is formed, so every microphone is filtered against the
  // same frames.
  for (int32_t l = 0; l < f->ref_channels; ++l) {
    row.data = x->row[l];
    complex_matrix_rotate(f->history[l], kRotateRowsDown, &row);
  }
  for (int32_t j = 0; j < f->mic_channels; ++j) {
    float* acc = f->acc->data;
    // The sum runs over all references and taps of one microphone, so it restarts for each.
    std::memset(acc, 0, sizeof(float) * floats);
    for (int32_t l = 0; l < f->ref_channels; ++l) {
      const complex_matrix* taps = aec_fir_taps(f, j, l);
      const complex_matrix* hist = f->history[l];
      for (int32_t t = 0; t < f->taps; ++t) {
        const float* g = taps->row[t];
        const float* h = hist->row[t];
        for (int32_t k = 0; k < floats; k += 2) {
          // Plain complex product, with neither factor conjugated: g = 1 + 2i and h = 3 + 4i add
          // -5 + 10i.
          acc[k] += g[k] * h[k] - g[k + 1] * h[k + 1];
          acc[k + 1] += g[k] * h[k + 1] + g[k + 1] * h[k];
        }
      }
    }
    // Copies whole groups, so each row of y needs room for groups x 8 floats.
    std::memcpy(y->row[j], acc, sizeof(float) * floats);
  }
}

}  // namespace redezur
