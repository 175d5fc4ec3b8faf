// The residual-echo model's parameter tail (":<first>,<second>" in the
// file's last 128 bytes). Whatever the tail holds, a result of 0 must give
// two numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aec/engine/fe_model_betas.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string path = fuzz_loader::ScratchDir() + "/aes_model.bin";
  fuzz_loader::WriteBytes(path, data, size);
  float beta_vad = NAN;
  float beta_asr = NAN;
  if (redezur::fe_read_model_betas(path.c_str(), &beta_vad, &beta_asr) == 0 &&
      (std::isnan(beta_vad) || std::isnan(beta_asr))) {
    std::abort();
  }
  return 0;
}
