#ifndef REDEZUR_AEC_ENGINE_FE_HANDLE_H
#define REDEZUR_AEC_ENGINE_FE_HANDLE_H

#include <cstdint>

#include "aec/api/fe_api.h"
#include "aec/engine/fe_engine.h"
#include "aec/engine/fe_fifo.h"

namespace redezur {

// What fe_init hands out: the configuration, the chain, and the FIFOs that
// cut callers' lengths into 10-ms frames.
struct fe_handle {
  fe_config config;
  fe_engine* engine;
  int32_t frame_bytes;
  fe_fifo* mic_fifo;
  fe_fifo* ref_fifo;
  uint8_t* mic_frame;
  uint8_t* ref_frame;
  uint8_t* out1_frame;
  uint8_t* out2_frame;
};

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_HANDLE_H
