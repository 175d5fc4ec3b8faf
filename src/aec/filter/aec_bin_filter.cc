/*
 * Estimates, for each element of a spectrum, the weights that predict the microphones from one or
 * two references. An update first applies the weights of earlier calls if the filter is direct,
 * then smooths the cross and reference statistics, and last solves for new weights. Filters made
 * with a share use the same lambda and scratch arrays, so their updates must not overlap and the
 * owner has to outlive them.
 */
#include "aec/filter/aec_bin_filter.h"

#include <cstdlib>

#include "aec/common/bin_matrix_ops.h"
#include "aec/common/fe_codes.h"
#include "aec/common/vector_ops.h"

namespace redezur {
namespace {

// The smoothed reference power sinks towards zero in silence; this offset goes into both the
// one-channel reciprocal and the two-channel inverse.
constexpr float kRegularisation = 0.001f;

}  // namespace

int aec_bin_filter_create(aec_bin_filter* share, int32_t mic_channels, int32_t ref_channels,
                          int32_t length, bool direct, aec_bin_filter** out, float lambda) {
  *out = nullptr;
  if (ref_channels != 1 && ref_channels != 2) return kFeUnsupportedType;
  auto* f = static_cast<aec_bin_filter*>(std::calloc(1, sizeof(aec_bin_filter)));
  if (f == nullptr) return kFeNoMemory;
  f->mic_channels = mic_channels;
  f->ref_channels = ref_channels;
  f->length = length;
  f->direct = direct;
  int rc = kFeOk;
  // The lambda argument is ignored here. The shared filter must have the same length, and two
  // references if this one has two, since inv is only made in that case.
  if (share != nullptr) {
    f->lambda = share->lambda;
    f->one_minus = share->one_minus;
    f->inv = share->inv;
  } else {
    f->owns_shared = true;
    rc = float_vector_create(length, false, &f->lambda);
    if (rc == kFeOk) rc = float_vector_create(length, false, &f->one_minus);
    if (rc == kFeOk && ref_channels == 2) rc = complex_cube_create(2, 2, length, false, &f->inv);
    if (rc == kFeOk) float_vector_fill(f->lambda, lambda);
  }
  if (rc == kFeOk) rc = complex_cube_create(mic_channels, ref_channels, length, false, &f->pxy);
  if (rc == kFeOk) {
    rc = complex_cube_create(mic_channels, ref_channels, length, false, &f->weights);
  }
  if (rc == kFeOk) {
    rc = ref_channels == 1 ? float_vector_create(length, false, &f->rxx1)
                           : complex_cube_create(2, 2, length, false, &f->rxx2);
  }
  // calloc left the pointers not yet reached at null, so a half-built filter can go through the
  // normal free.
  if (rc != kFeOk) {
    aec_bin_filter_free(f);
    return rc;
  }
  *out = f;
  return kFeOk;
}

void aec_bin_filter_free(aec_bin_filter* f) {
  if (f == nullptr) return;
  if (f->owns_shared) {
    float_vector_free(f->lambda);
    float_vector_free(f->one_minus);
    complex_cube_free(f->inv);
  }
  complex_cube_free(f->pxy);
  complex_cube_free(f->weights);
  float_vector_free(f->rxx1);
  complex_cube_free(f->rxx2);
  std::free(f);
}

complex_cube* aec_bin_filter_weights(aec_bin_filter* f) { return f->weights; }

void aec_bin_filter_update(aec_bin_filter* f, const complex_matrix* d, const complex_matrix* x,
                           complex_matrix* e, complex_matrix* y) {
  // A group holds four elements, so eight floats for complex data and four for real. The loops run
  // over whole groups.
  const int32_t floats = f->lambda->groups * 8;
  if (f->direct) {
    bin_mat_vec(y, f->weights, x);
    for (int32_t j = 0; j < f->mic_channels; ++j) {
      for (int32_t k = 0; k < floats; ++k) e->row[j][k] = d->row[j][k] - y->row[j][k];
    }
  }
  // Recomputed on every call because the one-reference path below, or another filter sharing the
  // array, may have overwritten it.
  for (int32_t k = 0; k < f->lambda->groups * 4; ++k) {
    f->one_minus->data[k] = 1.0f - f->lambda->data[k];
  }
  bin_smooth_cross(f->pxy, f->lambda, f->one_minus, d, x);
  if (f->ref_channels == 1) {
    const float* x0 = x->row[0];
    float* r = f->rxx1->data;
    for (int32_t k = 0; k < f->lambda->groups * 4; ++k) {
      float lam = f->lambda->data[k];
      // With lambda 0.9, an old power of 2 and a new one of 1 give 1.9.
      r[k] = lam * r[k] + (1.0f - lam) * (x0[2 * k] * x0[2 * k] + x0[2 * k + 1] * x0[2 * k + 1]);
    }
    fv_recip_offset(f->one_minus, f->rxx1, kRegularisation);  // one_minus is scratch now
    for (int32_t j = 0; j < f->mic_channels; ++j) {
      const float* p = f->pxy->row[j][0];
      float* w = f->weights->row[j][0];
      for (int32_t k = 0; k < f->lambda->groups * 4; ++k) {
        // The reference power is real, so its reciprocal scales the real and imaginary parts
        // alike.
        w[2 * k] = p[2 * k] * f->one_minus->data[k];
        w[2 * k + 1] = p[2 * k + 1] * f->one_minus->data[k];
      }
    }
    return;
  }
  // one_minus still holds 1 - lambda here, as only the one-reference path reuses it. inv carries a
  // result just from the next call to the one after it.
  bin_smooth_outer_weighted(f->rxx2, f->lambda, f->one_minus, x);
  bin_inverse_2x2_two_ref(f->inv, f->rxx2, kRegularisation);
  bin_mat_mul(f->weights, f->pxy, f->inv);
}

}  // namespace redezur
