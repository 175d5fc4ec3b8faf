/*
 * Byte ring in which writes and reads run to the end of data and carry on from its start. The
 * filled count tells a full ring from an empty one, since write_pos and read_pos are equal in both
 * cases.
 */
#include "aec/engine/fe_fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "aec/api/fe_api.h"

namespace redezur {

fe_fifo* fe_fifo_create(int32_t size) {
  if (size <= 0) return nullptr;
  auto* f = new (std::nothrow) fe_fifo();
  if (f == nullptr) return nullptr;
  f->data = new (std::nothrow) uint8_t[static_cast<size_t>(size)]();
  if (f->data == nullptr) {
    delete f;
    return nullptr;
  }
  f->capacity = size;
  return f;
}

int fe_fifo_free(fe_fifo* f) {
  if (f == nullptr) return kFeApiNullArgument;
  delete[] f->data;
  delete f;
  return 1;
}

int fe_fifo_clear(fe_fifo* f) {
  if (f == nullptr) return kFeApiNullArgument;
  f->write_pos = f->read_pos = f->filled = 0;
  return 1;
}

int fe_fifo_write(fe_fifo* f, const uint8_t* src, int32_t n) {
  if (f == nullptr || src == nullptr) return kFeApiNullArgument;
  if (n <= 0) return 0;
  // Of a src longer than the ring only the first capacity bytes go in, and the return value says
  // so.
  const int32_t take = std::min(n, f->capacity);
  for (int32_t done = 0; done < take;) {
    const int32_t run = std::min(take - done, f->capacity - f->write_pos);
    std::memcpy(f->data + f->write_pos, src + done, static_cast<size_t>(run));
    f->write_pos = (f->write_pos + run) % f->capacity;
    done += run;
  }
  f->filled += take;
  // Once full, the oldest byte sits where the next write goes, so the read side moves there. With
  // capacity 8, read_pos 0 and 6 bytes filled, writing 4 leaves write_pos 2 and filled 10, cut to
  // 8; read_pos becomes 2 and the two oldest bytes are lost.
  if (f->filled >= f->capacity) {
    f->filled = f->capacity;
    f->read_pos = f->write_pos;
  }
  return take;
}

int fe_fifo_read(fe_fifo* f, uint8_t* dst, int32_t n) {
  if (f == nullptr || dst == nullptr) return kFeApiNullArgument;
  if (n <= 0) return 0;
  const int32_t take = std::min(n, f->filled);
  for (int32_t done = 0; done < take;) {
    const int32_t run = std::min(take - done, f->capacity - f->read_pos);
    std::memcpy(dst + done, f->data + f->read_pos, static_cast<size_t>(run));
    f->read_pos = (f->read_pos + run) % f->capacity;
    done += run;
  }
  f->filled -= take;
  return take;
}

int fe_fifo_filled(const fe_fifo* f) { return f == nullptr ? kFeApiNullArgument : f->filled; }

}  // namespace redezur
