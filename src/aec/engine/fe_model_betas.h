#ifndef REDEZUR_AEC_ENGINE_FE_MODEL_BETAS_H
#define REDEZUR_AEC_ENGINE_FE_MODEL_BETAS_H

namespace redezur {

// The two mask exponents a residual-echo model carries at its end as
// ":<first>,<second>": 0, or -1 when the file's last 128 bytes hold none.
int fe_read_model_betas(const char* path, float* beta_vad, float* beta_asr);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_MODEL_BETAS_H
