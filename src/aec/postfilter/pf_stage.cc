/*
 * Filters each microphone's E spectrum per bin with a short complex filter over its last b frames.
 * pf_process pushes E and Y into histories, smooths their correlations across frames, derives the
 * filter from the two and overwrites E with the filtered sum. The histories and correlations
 * persist between calls, so frames have to arrive in order, one call per frame. pf_create builds
 * all of this state and pf_free releases it, including a partly built one.
 */
#include "aec/postfilter/pf_stage.h"

#include <cstdlib>
#include <cstring>

#include "aec/common/bin_matrix_ops.h"
#include "aec/common/fe_codes.h"
#include "aec/common/spectral_shifts.h"
#include "aec/common/vector_ops.h"

namespace redezur {
namespace {

constexpr float kEchoFloor = 3.1622778e-5f;  // 10^-4.5
constexpr float kOld = 0.25f;
constexpr float kNew = 0.75f;
constexpr float kEps = 1e-5f;
constexpr float kInverseStart = 100000.0f;
constexpr float kTraceLimit = 100000.0f;
constexpr float kTraceFactor = 0.01f;

int Build(pf* s, const pf_config* c) {
  s->mic_channels = c->mic_channels;
  s->ref_channels = c->ref_channels;
  s->bins = c->bins;
  s->mu = c->mu;
  s->frames = c->frames < 1 ? 2 : c->frames;
  const int32_t b = s->frames, m = s->mic_channels, a = s->bins;
  int e = complex_cube_create(b, m, a, false, &s->e_hist);
  if (e == kFeOk) e = complex_cube_create(b, m, a, false, &s->y_hist);
  if (e == kFeOk) e = complex_matrix_create(b, a, true, &s->view);
  if (e == kFeOk) e = complex_matrix_create(b, a, false, &s->k_scratch);
  if (e == kFeOk) e = complex_cube_create(b, b, a, false, &s->inv);
  if (e == kFeOk) e = complex_cube_create(b, b, a, false, &s->g);
  if (e == kFeOk) e = float_vector_create(a, false, &s->tr);
  if (e == kFeOk) e = complex_cube_create(b, m, a, false, &s->h);
  if (e == kFeOk) {
    // Zeroed slots matter because pf_free visits all m of them even when the loop below stops
    // early.
    s->ree = static_cast<complex_cube**>(std::calloc(m, sizeof(complex_cube*)));
    s->ryy = static_cast<complex_cube**>(std::calloc(m, sizeof(complex_cube*)));
    if (s->ree == nullptr || s->ryy == nullptr) e = kFeNoMemory;
  }
  for (int32_t i = 0; e == kFeOk && i < m; ++i) {
    e = complex_cube_create(b, b, a, false, &s->ree[i]);
    if (e == kFeOk) e = complex_cube_create(b, b, a, false, &s->ryy[i]);
    // For b other than 2, ryy holds an inverse that is updated recursively and needs a nonzero
    // start. A diagonal of 100000 corresponds to a correlation of 1e-5.
    if (e == kFeOk && b != 2) bin_add_diagonal(s->ryy[i], kInverseStart);
  }
  return e;
}

// Rows t of the view := history [t][ch].
void ViewChannel(complex_matrix* view, const complex_cube* hist, int32_t ch) {
  // Only row pointers change, so the view aliases the history and has to be set again for each
  // channel and each history.
  for (int32_t t = 0; t < view->rows; ++t) view->row[t] = hist->row[t][ch];
}

}  // namespace

int pf_create(const void* config, fe_stage* record) {
  record->state = nullptr;
  if (config == nullptr) return kFeNullArgument;
  auto* s = static_cast<pf*>(std::calloc(1, sizeof(pf)));
  if (s == nullptr) return kFeNoMemory;
  int rc = Build(s, static_cast<const pf_config*>(config));
  if (rc != kFeOk) {
    pf_free(s);
    return rc;
  }
  record->state = s;
  return kFeOk;
}

void pf_free(void* state) {
  auto* s = static_cast<pf*>(state);
  if (s == nullptr) return;
  complex_cube_free(s->e_hist);
  complex_cube_free(s->y_hist);
  complex_matrix_free(s->view);
  complex_matrix_free(s->k_scratch);
  complex_cube_free(s->inv);
  complex_cube_free(s->g);
  float_vector_free(s->tr);
  complex_cube_free(s->h);
  for (int32_t i = 0; i < s->mic_channels; ++i) {
    if (s->ree != nullptr) complex_cube_free(s->ree[i]);
    if (s->ryy != nullptr) complex_cube_free(s->ryy[i]);
  }
  std::free(s->ree);
  std::free(s->ryy);
  std::free(s);
}

void pf_process(void* state, complex_matrix** table) {
  auto* s = static_cast<pf*>(state);
  complex_matrix* e = table[1];
  complex_matrix* y = table[3];
  const int32_t b = s->frames;
  // A group is four bins of interleaved real and imaginary parts, hence 8 floats here and groups *
  // 4 bins in the gain loop. Both loops run over whole groups.
  const int32_t floats = s->tr->groups * 8;

  // Both histories advance before the level test, so they stay aligned and without gaps through
  // quiet frames. When row 0 of Y is below the floor, the call ends for all channels, with E
  // unfiltered and the correlations untouched.
  complex_cube_rotate(s->e_hist, kCubeD0Down, e);
  complex_cube_rotate(s->y_hist, kCubeD0Down, y);
  if (cm_row_energy(y, 0) < kEchoFloor) return;

  for (int32_t i = 0; i < s->mic_channels; ++i) {
    ViewChannel(s->view, s->e_hist, i);
    bin_smooth_outer(s->ree[i], kOld, kNew, s->view);
    ViewChannel(s->view, s->y_hist, i);
    const complex_cube* inv = s->inv;
    // With b = 2 the correlation itself is smoothed and inverted afresh each frame. Otherwise ryy
    // already is the inverse: it is updated in place, limited, and used directly instead of
    // s->inv.
    if (b == 2) {
      bin_smooth_outer(s->ryy[i], kOld, kNew, s->view);
      bin_inverse_2x2(s->inv, s->ryy[i], kEps);
    } else {
      bin_rank_one_inverse_update(s->ryy[i], s->view, kOld, kNew, s->k_scratch);
      bin_trace_limit(s->ryy[i], kTraceLimit, kTraceFactor);
      inv = s->ryy[i];
    }
    bin_mat_mul(s->g, inv, s->ree[i]);
    bin_trace(s->tr, s->g);
    for (int32_t k = 0; k < s->tr->groups * 4; ++k) {
      float t = s->tr->data[k] + s->mu;
      // The filter is column 0 of inverse(Ryy) * Ree, conjugated and divided by mu + trace. With
      // mu = 1 and trace = 3 the scale is 0.25, so g = 0.8 + 0.4i gives h = 0.2 - 0.1i. A sum
      // below 1e-6 uses scale 1 in place of a huge or negative quotient.
      float scale = t >= 1e-6f ? 1.0f / t : 1.0f;
      for (int32_t row = 0; row < b; ++row) {
        const float* gv = s->g->row[row][0] + 2 * k;
        float* hv = s->h->row[row][i] + 2 * k;
        hv[0] = scale * gv[0];
        hv[1] = -scale * gv[1];
      }
    }
  }
  for (int32_t i = 0; i < s->mic_channels; ++i) {
    // The sum reads E from the history because this row is cleared to collect the result.
    float* out = e->row[i];
    std::memset(out, 0, sizeof(float) * floats);
    for (int32_t t = 0; t < b; ++t) {
      const float* hv = s->h->row[t][i];
      const float* ev = s->e_hist->row[t][i];
      for (int32_t k = 0; k < floats; k += 2) {
        // Complex product h * e, with h already conjugated: (0.2 - 0.1i) * (1 + 2i) adds 0.4 +
        // 0.3i.
        out[k] += hv[k] * ev[k] - hv[k + 1] * ev[k + 1];
        out[k + 1] += hv[k] * ev[k + 1] + hv[k + 1] * ev[k];
      }
    }
  }
}

}  // namespace redezur
