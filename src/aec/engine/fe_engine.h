#ifndef REDEZUR_AEC_ENGINE_FE_ENGINE_H
#define REDEZUR_AEC_ENGINE_FE_ENGINE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "aec/api/fe_api.h"
#include "aec/common/fe_stage.h"
#include "aec/common/owned.h"
#include "aec/common/spectral_arrays.h"
#include "aec/common/wola_bank.h"
#include "aec/delay/tde.h"
#include "aec/dtd/dtdvad.h"
#include "aec/engine/fe_echo_filter.h"
#include "aec/engine/fe_monitor.h"
#include "aec/mask/mask_stage.h"
#include "aec/nn/nn_model.h"

namespace redezur {

constexpr int32_t kFeBlock = 160;
constexpr int32_t kFeBlockBytes = 2 * kFeBlock;

// Which stage's signal the second output carries.
enum FeTap : int32_t {
  kTapTde,
  kTapAec,
  kTapAesAsr,
  kTapAes,
  kTapNnmask,
  kTapDtdvad,
  kTapNone,
};

// kTapNone for a null or unknown text.
FeTap fe_tap_from_name(const char* name);

struct fe_engine;

// One step of the chain between the input fade-in and the output monitor.
// process works on the engine's buffers and the output block; it is handed
// the tap block only when its tap is the one asked for, and then writes it.
using fe_row_process = void (*)(fe_engine* e, int16_t* out, int16_t* tap);
struct fe_row {
  FeTap tap;        // the tap taken at this step, kTapNone for none
  int32_t latency;  // samples the step delays the output by
  fe_row_process process;
};

// Delay estimation, input, echo filter, residual-echo mask, the tap after
// it, noise mask, double-talk gain.
constexpr int32_t kFeMaxRows = 7;

// The echo-cancellation chain on 160-sample blocks: fade-in, delay
// estimation, WOLA echo filter and post-filter, residual-echo mask, noise
// mask, double-talk gain, output monitor and output ramps. Every buffer is
// made when the chain is built. Members are freed in the reverse of their
// order here, so each is declared before whatever borrows from it.
struct fe_engine {
  fe_config config;
  std::unique_ptr<float[]> tde_work;  // lent to the estimator
  owned<tde, tde_free> estimator;
  int32_t tde_fixed;  // samples
  int32_t tde_tail;   // samples
  owned<wola_analysis, wola_analysis_free> analysis;
  owned<wola_synthesis, wola_synthesis_free> synthesis;
  owned<fe_stage, fe_echo_filter_free> aec;
  complex_matrix* aec_table[4];
  owned<fe_stage, fe_echo_filter_free> pf;
  complex_matrix* pf_table[4];
  owned<aec::dtdvad, aec::dtdvad_free> dtd;
  owned<aec::nn_model, aec::nn_model_free> aes_model;
  owned<aec::mask_stage, aec::mask_stage_free> aes;
  int32_t aes_inputs;
  std::unique_ptr<int16_t[]> aes_in;
  owned<aec::nn_model, aec::nn_model_free> nnmask_model;
  owned<aec::mask_stage, aec::mask_stage_free> nnmask;
  owned<fe_monitor, fe_monitor_free> monitor;
  fe_row rows[kFeMaxRows];  // in processing order
  int32_t row_count;
  int32_t latency;                  // samples the monitor delays the microphone by
  std::unique_ptr<int16_t[]> work;  // microphone block, then reference block
  owned<float_matrix, float_matrix_free> in;
  owned<float_matrix, float_matrix_free> outf;
  owned<float_matrix, float_matrix_free> spectra;  // packed analysis output, 2 rows
  owned<complex_matrix, complex_matrix_free> mic_spec;
  owned<complex_matrix, complex_matrix_free> ref_spec;
  owned<complex_matrix, complex_matrix_free> e_spec;
  owned<complex_matrix, complex_matrix_free> aux_spec;
  owned<float_matrix, float_matrix_free> synth_in;  // row 0 e_spec, row 1 ref_spec
  int32_t fade_in_len;
  int32_t fade_in_count;
  int32_t dtd_delay;
  std::unique_ptr<int16_t[]> dtd_line;
  int32_t dtd_pos;
  int32_t align_en;
  std::unique_ptr<int16_t[]> align_ref;
  int32_t align_ref_pos;
  std::unique_ptr<int16_t[]> align_mic;
  int32_t align_mic_pos;
  int32_t unfade_count;
  FeTap tap;
  int32_t restart_fade_len;
  int32_t restart_fade_count;
  int32_t prev_flag;
  int32_t switch_count;
  int32_t check_count;
  int32_t fade_enable;
  // The apply-scale ramp, set from another thread: length in the high half,
  // count in the low half, so both change at once.
  std::atomic<uint64_t> scale;
  int16_t out_block[kFeBlock];
  int16_t tap_block[kFeBlock];
};

// config is normalised in place (alg_TDE_enable above 1 becomes 1). Null on
// failure, with the reason on standard output and nothing left allocated.
fe_engine* vc_fe_kws_init(fe_config* config);
// len bytes of 16-bit microphone and reference, a multiple of 320; tap may
// be null. 0 with *out_len = len, or kFeApiInvalidValue.
int fe_engine_process(fe_engine* e, const int16_t* mic, const int16_t* ref, int len, int16_t* out,
                      int16_t* tap, int* out_len);
int fe_engine_restart_tde(fe_engine* e);
void fe_engine_set_ramp(fe_engine* e, int value);
void fe_engine_free(fe_engine* e);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_ENGINE_H
