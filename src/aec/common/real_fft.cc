/*
 * Runs real and complex Fourier transforms through KISS FFT plans built once at creation and
 * reused by each call. The real pair converts between separate bins 0 to n / 2 and the packed
 * layout by way of the record's work buffer, which is what lets in and out be the same. Both
 * directions share that buffer, so one record cannot run two real transforms at the same time. The
 * complex pair goes straight from in to out.
 */
#include "aec/common/real_fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstdlib>

#include "aec/common/fe_codes.h"

namespace redezur {

int real_fft_create(int32_t n, int32_t m, real_fft** out) {
  *out = nullptr;
  if (n < 0 || m < 0 || (n % 2) != 0) return kFeFftSetupFailed;
  // Zeroed memory leaves the plan pointers null, so real_fft_free can clean up after a failure at
  // any later step.
  auto* f = static_cast<real_fft*>(std::calloc(1, sizeof(real_fft)));
  if (f == nullptr) return kFeNoMemory;
  f->n = n;
  f->m = m;
  int rc = complex_vector_create(n / 2 + 1, false, &f->work);
  if (rc != kFeOk) {
    real_fft_free(f);
    return rc;
  }
  if (n > 0) {
    f->forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    f->inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    if (f->forward == nullptr || f->inverse == nullptr) {
      real_fft_free(f);
      return kFeFftSetupFailed;
    }
  }
  if (m > 0) {
    f->forward_complex = kiss_fft_alloc(m, 0, nullptr, nullptr);
    f->inverse_complex = kiss_fft_alloc(m, 1, nullptr, nullptr);
    if (f->forward_complex == nullptr || f->inverse_complex == nullptr) {
      real_fft_free(f);
      return kFeFftSetupFailed;
    }
  }
  *out = f;
  return kFeOk;
}

void real_fft_free(real_fft* f) {
  if (f == nullptr) return;
  kiss_fftr_free(f->forward);
  kiss_fftr_free(f->inverse);
  kiss_fft_free(f->forward_complex);
  kiss_fft_free(f->inverse_complex);
  complex_vector_free(f->work);
  std::free(f);
}

void real_fft_forward(real_fft* f, const float* in, float* out) {
  auto* bins = reinterpret_cast<kiss_fft_cpx*>(f->work->data);
  kiss_fftr(f->forward, in, bins);
  int32_t half = f->n / 2;
  // Bins 0 and n / 2 of a real signal have no imaginary part, so their real parts share the first
  // pair. With n = 8, bins 1 to 3 fill out[2] to out[7].
  out[0] = bins[0].r;
  out[1] = bins[half].r;
  for (int32_t k = 1; k < half; ++k) {
    out[2 * k] = bins[k].r;
    out[2 * k + 1] = bins[k].i;
  }
}

void real_fft_inverse(real_fft* f, const float* in, float* out) {
  auto* bins = reinterpret_cast<kiss_fft_cpx*>(f->work->data);
  int32_t half = f->n / 2;
  bins[0].r = in[0];
  bins[0].i = 0.0f;
  bins[half].r = in[1];
  bins[half].i = 0.0f;
  for (int32_t k = 1; k < half; ++k) {
    bins[k].r = in[2 * k];
    bins[k].i = in[2 * k + 1];
  }
  kiss_fftri(f->inverse, bins, out);
  // KISS does not normalise its inverse; without this a round trip would return n times the input.
  float scale = 1.0f / static_cast<float>(f->n);
  for (int32_t i = 0; i < f->n; ++i) out[i] *= scale;
}

// Two points are one butterfly, the same arithmetic KISS does for them; the
// echo filter runs three per bin and block, so the call overhead matters.
namespace {
void Butterfly2(const float* in, float* out, float scale) {
  float ar = in[0], ai = in[1], br = in[2], bi = in[3];
  out[0] = (ar + br) * scale;
  out[1] = (ai + bi) * scale;
  out[2] = (ar - br) * scale;
  out[3] = (ai - bi) * scale;
}
}  // namespace

void real_fft_forward_complex(real_fft* f, const float* in, float* out) {
  if (f->m == 2) {
    Butterfly2(in, out, 1.0f);
    return;
  }
  kiss_fft(f->forward_complex, reinterpret_cast<const kiss_fft_cpx*>(in),
           reinterpret_cast<kiss_fft_cpx*>(out));
}

void real_fft_inverse_complex(real_fft* f, const float* in, float* out) {
  if (f->m == 2) {
    // At two points both directions use the factors 1 and -1, so the forward butterfly serves with
    // 1/M = 0.5: 3, 1 becomes 4, 2 and comes back as 3, 1.
    Butterfly2(in, out, 0.5f);
    return;
  }
  kiss_fft(f->inverse_complex, reinterpret_cast<const kiss_fft_cpx*>(in),
           reinterpret_cast<kiss_fft_cpx*>(out));
  float scale = 1.0f / static_cast<float>(f->m);
  for (int32_t i = 0; i < 2 * f->m; ++i) out[i] *= scale;
}

}  // namespace redezur
