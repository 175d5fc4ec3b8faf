#ifndef REDEZUR_AEC_ENGINE_FE_ENGINE_H
#define REDEZUR_AEC_ENGINE_FE_ENGINE_H

#include <atomic>
#include <cstdint>

#include "aec/api/fe_api.h"
#include "aec/common/fe_stage.h"
#include "aec/common/spectral_arrays.h"
#include "aec/common/wola_bank.h"
#include "aec/delay/tde.h"
#include "aec/dtd/dtdvad.h"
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

// The echo-cancellation chain on 160-sample blocks: fade-in, delay
// estimation, WOLA echo filter and post-filter, residual-echo mask, noise
// mask, double-talk gain, output monitor and output ramps. Every buffer is
// made when the chain is built.
struct fe_engine {
  fe_config config;
  wola_analysis* analysis;
  wola_synthesis* synthesis;
  tde* estimator;
  int32_t tde_fixed;  // samples
  int32_t tde_tail;   // samples
  fe_stage* aec;
  complex_matrix* aec_table[4];
  fe_stage* pf;
  complex_matrix* pf_table[4];
  aec::dtdvad* dtd;
  aec::nn_model* aes_model;
  aec::mask_stage* aes;
  int32_t aes_inputs;
  int16_t* aes_in;
  aec::nn_model* nnmask_model;
  aec::mask_stage* nnmask;
  fe_monitor* monitor;
  int32_t latency;  // samples the monitor delays the microphone by
  int16_t* work;    // microphone block, then reference block
  float_matrix* in;
  float_matrix* outf;
  float_matrix* spectra;  // packed analysis output, 2 rows
  complex_matrix* mic_spec;
  complex_matrix* ref_spec;
  complex_matrix* e_spec;
  complex_matrix* aux_spec;
  float_matrix* synth_in;  // row 0 e_spec, row 1 ref_spec
  float* tde_work;
  int32_t fade_in_len;
  int32_t fade_in_count;
  int32_t dtd_delay;
  int16_t* dtd_line;
  int32_t dtd_pos;
  int32_t align_en;
  int16_t* align_ref;
  int32_t align_ref_pos;
  int16_t* align_mic;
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
