#ifndef REDEZUR_AEC_API_FE_API_H
#define REDEZUR_AEC_API_FE_API_H

#include <cstdint>

namespace redezur {

// Result codes of the front end's function interface (0 or negative).
enum FeApiCode : int {
  kFeApiOk = 0,
  kFeApiNullArgument = -1,
  kFeApiInvalidValue = -2,
  kFeApiUnsupportedMode = -3,
  kFeApiReferenceMissing = -12,
};

// Algorithm types: the echo canceller, and a type that validates but has no
// implementation behind it.
enum FeAlgType : int32_t {
  kFeAlgAec = 5,
  kFeAlgRtc = 6,
};

// Configuration of a front end. Text fields are borrowed, never copied;
// model paths are read only inside fe_init, asr_src must outlive the handle.
struct fe_config {
  const char* aes_model_file;
  const char* nnmask_model_file;
  const char* vad_model_file;
  int32_t sampling_rate;
  int32_t mic_num;
  int32_t ref_num;
  int32_t out_num;
  int32_t bytes_per_sample;
  int32_t alg_type;
  int32_t alg_TDE_enable;
  int32_t alg_TDE_fixed;
  int32_t alg_TDE_auto;
  int32_t alg_AEC_enable;
  int32_t alg_reserved;  // set to 1 by fe_config_default, read by no stage
  int32_t alg_ANS_enable;
  int32_t alg_AGC_enable;
  int32_t alg_VAD_delay;
  int32_t alg_AES_alignEn;
  float alg_AES_beta_vad;
  float alg_AES_beta_asr;
  const char* asr_src;  // "tde", "aec", "aes_asr", "aes", "nnmask" or "dtdvad"
  int32_t alg_FADE_enable;
};

struct fe_handle;

int fe_config_default(fe_config* cfg);
// One shared text, overwritten by every call.
const char* fe_get_version(int alg_type);
// Null for a null or invalid configuration, an asr_src that names no tap,
// or when the chain cannot be built.
fe_handle* fe_init(const fe_config* cfg);
// Frees *handle and clears it.
int fe_uninit(fe_handle** handle);
// Empties the input FIFOs; mode 1 also restarts delay estimation.
int fe_reset(fe_handle* h, int mode);
// Any len: whole 10-ms frames come out of out (and out2 when given), which
// need room for len bytes plus the less than one frame left from earlier
// calls. Input beyond the FIFOs is taken in chunks, never dropped.
int fe_process(fe_handle* h, const uint8_t* mic, const uint8_t* ref, int len, uint8_t* out,
               uint8_t* out2, int* out_len);
// Starts the output gain ramp over value / 10 blocks; callable from another
// thread than fe_process.
int fe_set_param(fe_handle* h, int value);

}  // namespace redezur

#endif  // REDEZUR_AEC_API_FE_API_H
