/*
 * Reduces complex spectra to one value per channel and mel band. Creation fixes the band edges as
 * bin numbers, and each compute call sums squared magnitudes under triangles between those edges,
 * then compresses the sums by mode. Modes 1 and 2 also update per-band running averages in the
 * bank, so frames must come in time order and one bank serves one stream.
 */
#include "aec/dtd/melbank.h"

#include <cmath>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {

int melbank_create(int32_t rate, int32_t channels, int32_t dim, int32_t bands, int32_t mode,
                   melbank** out, float low_fraction, float high_fraction) {
  if (channels < 1 || dim < 1 || bands < 1) return kFlInvalid;
  const float f = rate < 1 ? 16000.0f : static_cast<float>(rate);
  const float lo_frac = low_fraction > 0.0f ? low_fraction : 0.0125f;
  const float hi_frac = high_fraction > 0.0f ? high_fraction : 0.975f;
  auto* b = static_cast<melbank*>(std::calloc(1, sizeof(melbank)));
  if (b == nullptr) return kFlNoMemory;
  b->channels = channels;
  b->dim = dim;
  b->bands = bands;
  b->mode = mode;
  b->power = static_cast<float*>(std::calloc(static_cast<size_t>(dim), 4));
  b->edges = static_cast<int32_t*>(std::calloc(static_cast<size_t>(bands) + 2, 4));
  if (b->power == nullptr || b->edges == nullptr ||
      float_matrix_create(channels, bands, false, &b->smoothed) != 0 ||
      float_matrix_create(channels, bands, false, &b->deviation) != 0) {
    // The calloc above leaves members not yet created null, so a partly built bank can be torn
    // down; *out stays untouched.
    melbank_free(b);
    return kFlNoMemory;
  }
  // Fractions are of half the sample rate: at 16000 Hz the defaults give 100 Hz and 7800 Hz.
  const float fl = lo_frac * f / 2.0f;
  const float fh = hi_frac * f / 2.0f;
  const float ml = fl > 0.0f ? 2595.0f * std::log10(1.0f + fl / 700.0f) : 0.0f;
  const float mh = 2595.0f * std::log10(1.0f + fh / 700.0f);
  for (int32_t i = 0; i < bands + 2; ++i) {
    const float m = ml + static_cast<float>(i) * (mh - ml) / static_cast<float>(bands + 1);
    const float fi = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
    // Bin dim lies at f / 2 and adding 0.5 rounds to the nearest bin: with dim 128 at 16000 Hz,
    // 100 Hz is 1.6 and becomes 2.
    int32_t e = static_cast<int32_t>(std::floor(fi * 2.0f * static_cast<float>(dim) / f + 0.5f));
    // Edges beyond the spectrum would read past its rows.
    b->edges[i] = e < 0 ? 0 : (e > dim ? dim : e);
  }
  *out = b;
  return kFlOk;
}

void melbank_compute(melbank* bank, const complex_matrix* spectra, float* const* out_rows) {
  const float keep99 = 0.99f;
  const float new99 = 1.0f - 0.99f;
  const float keep975 = 0.975f;
  const float new975 = 1.0f - 0.975f;
  for (int32_t c = 0; c < bank->channels; ++c) {
    const float* s = spectra->row[c];
    for (int32_t k = 0; k < bank->dim; ++k) {
      bank->power[k] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    }
    float* sm = bank->smoothed->row[c];
    float* dv = bank->deviation->row[c];
    float* y = out_rows[c];
    for (int32_t j = 1; j <= bank->bands; ++j) {
      const int32_t lo = bank->edges[j - 1];
      const int32_t mid = bank->edges[j];
      const int32_t hi = bank->edges[j + 1];
      float e = 0.0f;
      // Edges 2, 4, 6 weigh bins 2 to 5 by 0, 0.5, 1, 0.5. Equal edges skip the loop, so its
      // division never sees zero.
      for (int32_t k = lo; k < mid; ++k) {
        e += bank->power[k] * static_cast<float>(k - lo) / static_cast<float>(mid - lo);
      }
      for (int32_t k = mid; k < hi; ++k) {
        e += bank->power[k] * static_cast<float>(hi - k) / static_cast<float>(hi - mid);
      }
      const int32_t b = j - 1;
      float v;
      switch (bank->mode) {
        case 1: {
          // An empty band has e = 0 and log10 gives minus infinity; the floor keeps that out of
          // the averages.
          const float l = std::fmax(10.0f * std::log10(e), -75.0f);
          const float d = l - sm[b];
          v = d / std::fmax(dv[b], 1.0f);
          sm[b] = keep99 * sm[b] + new99 * l;
          dv[b] = keep99 * dv[b] + 0.01f * std::fabs(d);
          break;
        }
        case 2:
          sm[b] = keep975 * sm[b] + new975 * e;
          // Zero energy gives sqrt(2) - sqrt(2), so silence comes out near 0.
          v = std::sqrt(e * std::pow(sm[b] + 1e-6f, -0.98f) + 2.0f) - 1.4142135f;
          break;
        default: v = std::fmax(10.0f * std::log10(e), -75.0f); break;
      }
      y[b] = v;
    }
  }
}

void melbank_free(melbank* bank) {
  if (bank == nullptr) return;
  std::free(bank->power);
  std::free(bank->edges);
  float_matrix_free(bank->smoothed);
  float_matrix_free(bank->deviation);
  std::free(bank);
}

}  // namespace aec
}  // namespace redezur
