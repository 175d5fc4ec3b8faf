/*
 * Filters each channel with a third-order high-pass, or copies it when set is 0. Creation turns
 * set into coefficients and allocates input and output histories; processing hands these and both
 * positions to the native kernel. That state belongs to the record and carries over between calls,
 * so one record serves one continuous signal.
 */
#include "aec/dtd/hpf3.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_kernels.h"

namespace redezur {
namespace aec {

bool hpf3_coefficients(int32_t set, float out[8]) {
  if (set < 1 || set > 10) return false;
  // Bilinear transform with the cut-off pre-warped: a first-order and a
  // Q = 1 second-order high-pass section in cascade.
  const double k = std::tan(M_PI * 25.0 * (set + 1) / 16000.0);
  // The cut-off is 25 * (set + 1) for a rate of 16000, so set 1 gives 50 and set 10 gives 275.
  const double d1 = 1.0 + k;
  const double d2 = 1.0 + k + k * k;
  const double g = 1.0 / (d1 * d2);
  const double p1 = (k - 1.0) / d1;
  const double q1 = 2.0 * (k * k - 1.0) / d2;
  const double q2 = (1.0 - k + k * k) / d2;
  // The first four are g * (1 - z^-1)^3, which cancels a constant input; the rest is the product
  // of both denominators, leading 1 included.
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
  // Skips c[4], the leading 1 of the denominator, so a starts at the first feedback term.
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
    // In place there is nothing to copy.
    if (in != out) {
      for (int32_t c = 0; c < f->channels; ++c) {
        std::memcpy(out->row[c], in->row[c], static_cast<size_t>(f->samples) * 4);
      }
    }
    return;
  }
  fl_native_kernels().hpf3(f->b, f->a, f->in_history->row, f->out_history->row, in->row, out->row,
                           f->channels, f->samples, &f->in_pos, &f->out_pos);
}

void hpf3_free(hpf3* f) {
  if (f == nullptr) return;
  float_matrix_free(f->in_history);
  float_matrix_free(f->out_history);
  std::free(f);
}

}  // namespace aec
}  // namespace redezur
