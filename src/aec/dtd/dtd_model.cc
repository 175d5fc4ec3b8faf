/*
 * Turns one frame of spectra into speech decisions: mel bands go straight into the network's input
 * rows, the network runs, and the smoother turns its output rows into held 0 or 1 values. Creation
 * is a chain in which each stage runs only while rc is still kFlOk, so the first failure is the
 * one returned. A decision read reflects the latest process call.
 */
#include "aec/dtd/dtd_model.h"

#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/read_int_lines.h"

namespace redezur {
namespace aec {

int dtd_model_create(const dtd_model_config* config, dtd_model** out) {
  if (config == nullptr || out == nullptr || config->near_channels < 1 ||
      config->ref_channels < 0 || config->decision_channels < 1 || config->bins < 1) {
    return kFlInvalid;
  }
  auto* m = static_cast<dtd_model*>(std::calloc(1, sizeof(dtd_model)));
  if (m == nullptr) return kFlNoMemory;
  const int32_t n = config->near_channels;
  const bool has_ref = config->ref_channels > 0;
  // However many reference channels are configured, they take a single extra row, because
  // processing reads only row 0 of the reference.
  const int32_t channels = n + (has_ref ? 1 : 0);
  m->near_channels = n;
  m->ref_channels = config->ref_channels;
  m->bins = config->bins;
  int rc = melbank_create(16000, channels, config->bins, kDtdBands, 0, &m->bank, 0.0125f, 0.975f);
  if (rc == kFlOk && complex_matrix_create(channels, config->bins, true, &m->spectra) != 0) {
    rc = kFlNoMemory;
  }
  if (rc == kFlOk) {
    m->band_rows = static_cast<float**>(std::calloc(static_cast<size_t>(channels), sizeof(float*)));
    if (m->band_rows == nullptr) rc = kFlNoMemory;
  }
  int64_t count = 0;
  if (rc == kFlOk) rc = read_int_lines(config->model_path, &count, &m->values);
  if (rc == kFlOk) {
    // The file's integers are used as the bit patterns of floats, in place. The network keeps
    // using this array, so it must live as long as the network.
    rc = flnet_build(n, config->decision_channels, reinterpret_cast<float*>(m->values), count,
                     &m->net);
  }
  if (rc == kFlOk && count != flnet_param_count(m->net)) rc = kFlInvalid;
  if (rc == kFlOk) {
    // The smoother reads two values per decision row, and the reference
    // bands sit in the last 40 values of the input row.
    const flayer_ops& first = m->net->slots[0].ops;
    const flayer_ops& last = m->net->slots[m->net->layer_count - 1].ops;
    if (flnet_output_dim(m->net) < 2 || flnet_input_dim(m->net) < kDtdBands ||
        first.numins(first.object) != n || last.numouts(last.object) < config->decision_channels) {
      rc = kFlInvalid;
    }
  }
  if (rc == kFlOk) {
    const flayer_ops& last = m->net->slots[m->net->layer_count - 1].ops;
    if (fl_matrix_create(n, flnet_input_dim(m->net), false, &m->input) != kFlOk ||
        fl_matrix_create(last.numouts(last.object), flnet_output_dim(m->net), false, &m->output) !=
            kFlOk) {
      rc = kFlNoMemory;
    }
  }
  if (rc == kFlOk) {
    for (int32_t i = 0; i < n; ++i) m->band_rows[i] = m->input.row[i];
    // The filter bank writes the reference bands once, at the end of input row 0. For an input 80
    // wide they start at offset 40.
    if (has_ref) m->band_rows[n] = m->input.row[0] + flnet_input_dim(m->net) - kDtdBands;
    const float period = config->bins == 160 ? 0.01f : (config->bins == 256 ? 0.016f : 0.02f);
    const float r = 1.0f / period;
    // The cast drops the fraction: 256 bins give 62.5 frames a second, so 0.3 s is 18.75 and
    // becomes 18 frames. A result of 0 makes the smoother use its own default instead.
    const int32_t onset = static_cast<int32_t>(config->onset_seconds * r);
    const int32_t release = static_cast<int32_t>(config->release_seconds * r);
    rc = dtd_smoother_create(config->decision_channels, onset, release, &m->smoother,
                             config->self_transition);
  }
  if (rc != kFlOk) {
    dtd_model_free(m);
    return rc;
  }
  *out = m;
  return kFlOk;
}

void dtd_model_process(dtd_model* m, const dtd_model_input* in) {
  const int32_t n = m->near_channels;
  // Only row pointers are set, so the caller's spectra must stay valid until the bands are
  // computed.
  for (int32_t i = 0; i < n; ++i) m->spectra->row[i] = in->near_end->row[i];
  if (m->ref_channels > 0) m->spectra->row[n] = in->reference->row[0];
  melbank_compute(m->bank, m->spectra, m->band_rows);
  if (m->ref_channels > 0) {
    const int32_t tail = flnet_input_dim(m->net) - kDtdBands;
    // Row 0 already holds the reference bands; the other near-end rows need their own copy before
    // the network runs.
    for (int32_t i = 1; i < n; ++i) {
      std::memcpy(m->input.row[i] + tail, m->band_rows[n], kDtdBands * sizeof(float));
    }
  }
  flnet_forward(m->net, &m->input, &m->output);
  dtd_smoother_update(m->smoother, &m->output);
}

const float* dtd_model_decision(const dtd_model* m) { return dtd_smoother_decisions(m->smoother); }

// Also called by dtd_model_create on a half-built model, whose later fields are still zero from
// calloc. The values are freed after the network that uses them.
void dtd_model_free(dtd_model* m) {
  if (m == nullptr) return;
  melbank_free(m->bank);
  complex_matrix_free(m->spectra);
  std::free(m->band_rows);
  flnet_free(m->net);
  std::free(m->values);
  fl_matrix_free(&m->input);
  fl_matrix_free(&m->output);
  dtd_smoother_free(m->smoother);
  std::free(m);
}

}  // namespace aec
}  // namespace redezur
