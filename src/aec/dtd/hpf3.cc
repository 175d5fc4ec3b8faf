#include "aec/dtd/hpf3.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {

bool hpf3_coefficients(int32_t set, float out[8]) {
  if (set < 1 || set > 10) return false;
  // Bilinear transform with the cut-off pre-warped: a first-order and a
  // Q = 1 second-order high-pass section in cascade.
  const double k = std::tan(M_PI * 25.0 * (set + 1) / 16000.0);
  const double d1 = 1.0 + k;
  const double d2 = 1.0 + k + k * k;
  const double g = 1.0 / (d1 * d2);
  const double p1 = (k - 1.0) / d1;
  const double q1 = 2.0 * (k * k - 1.0) / d2;
  const double q2 = (1.0 - k + k * k) / d2;
  const double v[8] = {g, -3.0 * g, 3.0 * g, -g, 1.0, p1 + q1, p1 * q1 + q2, p1 * q2};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<float>(v[i]);
  return true;
}

int hpf3_create(int32_t channels, int32_t samples, int32_t set, hpf3** out) {
  if (set < 0 || set > 10 || channels < 1 || samples < 1) return kFlInvalid;
  auto* f = static_cast<hpf3*>(std::calloc(1, sizeof(hpf3)));
  if (f == nullptr) return kFlNoMemory;
  f->channels = channels;
  f->samples = samples;
  f->set = set;
  float c[8] = {0};
  if (set > 0) hpf3_coefficients(set, c);
  std::memcpy(f->b, c, sizeof(f->b));
  std::memcpy(f->a, c + 5, sizeof(f->a));
  if (float_matrix_create(channels, 4, false, &f->in_history) != 0 ||
      float_matrix_create(channels, 3, false, &f->out_history) != 0) {
    hpf3_free(f);
    return kFlNoMemory;
  }
  *out = f;
  return kFlOk;
}

void hpf3_process(hpf3* f, const float_matrix* in, float_matrix* out) {
  if (f->set == 0) {
    if (in != out) {
      for (int32_t c = 0; c < f->channels; ++c) {
        std::memcpy(out->row[c], in->row[c], static_cast<size_t>(f->samples) * 4);
      }
    }
    return;
  }
  int32_t q = f->in_pos;
  int32_t p = f->out_pos;
  for (int32_t c = 0; c < f->channels; ++c) {
    q = f->in_pos;
    p = f->out_pos;
    float* xh = f->in_history->row[c];
    float* yh = f->out_history->row[c];
    const float* x = in->row[c];
    float* y = out->row[c];
    for (int32_t n = 0; n < f->samples; ++n) {
      xh[q] = x[n];
      float v = f->b[0] * xh[q];
      v = std::fma(f->b[1], xh[(q + 3) & 3], v);
      v = std::fma(f->b[2], xh[(q + 2) & 3], v);
      v = std::fma(f->b[3], xh[(q + 1) & 3], v);
      float w = f->a[0] * yh[(p + 2) % 3];
      w = std::fma(f->a[1], yh[(p + 1) % 3], w);
      w = std::fma(f->a[2], yh[p], w);
      const float r = v - w;
      y[n] = r;
      yh[p] = r;
      q = (q + 1) & 3;
      p = (p + 1) % 3;
    }
  }
  f->in_pos = q;
  f->out_pos = p;
}

void hpf3_free(hpf3* f) {
  if (f == nullptr) return;
  float_matrix_free(f->in_history);
  float_matrix_free(f->out_history);
  std::free(f);
}

}  // namespace aec
}  // namespace redezur
