#ifndef REDEZUR_AEC_ENGINE_FE_FIFO_H
#define REDEZUR_AEC_ENGINE_FE_FIFO_H

#include <cstdint>

namespace redezur {

// Byte FIFO between callers' lengths and the engine's 10-ms frames. A write
// beyond the free room overwrites the oldest bytes.
struct fe_fifo {
  uint8_t* data;
  int32_t capacity;
  int32_t write_pos;
  int32_t read_pos;
  int32_t filled;
};

fe_fifo* fe_fifo_create(int32_t size);
int fe_fifo_free(fe_fifo* f);
int fe_fifo_clear(fe_fifo* f);
// Bytes taken: at most the capacity.
int fe_fifo_write(fe_fifo* f, const uint8_t* src, int32_t n);
// Bytes read: at most what is filled.
int fe_fifo_read(fe_fifo* f, uint8_t* dst, int32_t n);
int fe_fifo_filled(const fe_fifo* f);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_FIFO_H
