/*
 * Collects two half frames of both signals, then filters them, takes their spectra and asks the
 * model for a decision. The model input is wired once at creation to views of the analysis output,
 * so each new frame reaches the model without a copy. Calls that do not complete a frame return
 * the decision held from the previous one.
 */
#include "aec/dtd/dtdvad.h"

#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {

dtdvad* dtdvad_create(const char* model_path) {
  auto* d = static_cast<dtdvad*>(std::calloc(1, sizeof(dtdvad)));
  if (d == nullptr) return nullptr;
  // Each later step is skipped once ok is false, so a single cleanup path serves every failure.
  bool ok = wola_analysis_create(2, kWolaHop320, &d->analysis) == 0;
  if (ok) d->frame = wola_analysis_hop(d->analysis);
  const int32_t bins = d->frame;
  ok = ok && hpf3_create(2, d->frame, 4, &d->filter) == kFlOk;
  ok = ok && float_matrix_create(2, d->frame, false, &d->input) == 0;
  ok = ok && float_matrix_create(2, 2 * bins, false, &d->spectra_packed) == 0;
  ok = ok && complex_matrix_create(1, bins, true, &d->near_spectrum) == 0;
  ok = ok && complex_matrix_create(1, bins, true, &d->ref_spectrum) == 0;
  if (ok) {
    d->near_spectrum->row[0] = d->spectra_packed->row[0];
    d->ref_spectrum->row[0] = d->spectra_packed->row[1];
    d->model_input = dtd_model_input{d->near_spectrum, d->ref_spectrum};
    // The zero self-transition selects the HMM's default of 0.99. At 50 frames a second, 0.3 s of
    // onset is 15 frames and 0.2 s of release is 10.
    const dtd_model_config config{1, 1, 1, bins, 0.0f, 0.3f, 0.2f, model_path};
    ok = dtd_model_create(&config, &d->model) == kFlOk;
  }
  if (!ok) {
    dtdvad_free(d);
    return nullptr;
  }
  return d;
}

float dtdvad_process(dtdvad* d, const float* near_end, const float* reference) {
  // A null argument leaves the half-frame position unchanged.
  if (d == nullptr || near_end == nullptr || reference == nullptr) return 0.0f;
  std::memcpy(d->input->row[0] + d->fill, near_end, kDtdHalfFrame * sizeof(float));
  std::memcpy(d->input->row[1] + d->fill, reference, kDtdHalfFrame * sizeof(float));
  d->fill += kDtdHalfFrame;
  if (d->fill < d->frame) return d->decision;
  // Filters in place; the buffer is refilled from the start afterwards.
  hpf3_process(d->filter, d->input, d->input);
  wola_analysis_process(d->analysis, d->input, d->spectra_packed);
  dtd_model_process(d->model, &d->model_input);
  d->decision = dtd_model_decision(d->model)[0] >= 0.5f ? 1.0f : 0.0f;
  d->fill = 0;
  return d->decision;
}

void dtdvad_free(dtdvad* d) {
  if (d == nullptr) return;
  float_matrix_free(d->input);
  hpf3_free(d->filter);
  wola_analysis_free(d->analysis);
  float_matrix_free(d->spectra_packed);
  complex_matrix_free(d->near_spectrum);
  complex_matrix_free(d->ref_spectrum);
  dtd_model_free(d->model);
  std::free(d);
}

}  // namespace aec
}  // namespace redezur
