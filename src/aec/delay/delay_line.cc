/*
 * Delays blocks of 16-bit samples in place, with one ring per channel and one write position
 * shared by all channels. Each call writes a channel's whole new frame before it reads, so a delay
 * of zero or of less than a frame works, and a changed delay applies from the next call.
 */
#include "aec/delay/delay_line.h"

#include <cstdlib>

#include "aec/common/fe_codes.h"

namespace redezur {

int delay_line_create(int32_t channels, int32_t frame, int32_t max_delay, delay_line** out) {
  *out = nullptr;
  if (channels < 1 || frame < 1 || max_delay < 0) return kFeInvalidValue;
  auto* d = static_cast<delay_line*>(std::calloc(1, sizeof(delay_line)));
  if (d == nullptr) return kFeNoMemory;
  d->channels = channels;
  d->frame = frame;
  d->max_delay = max_delay;
  d->buffer = static_cast<int16_t*>(
      std::calloc(static_cast<size_t>(channels) * (frame + max_delay), sizeof(int16_t)));
  if (d->buffer == nullptr) {
    std::free(d);
    return kFeNoMemory;
  }
  *out = d;
  return kFeOk;
}

void delay_line_free(delay_line* d) {
  if (d == nullptr) return;
  std::free(d->buffer);
  std::free(d);
}

int32_t delay_line_max_delay(const delay_line* d) { return d->max_delay; }

void delay_line_set_delay(delay_line* d, int32_t delay) { d->delay = delay; }

void delay_line_process(delay_line* d, int16_t* samples) {
  const int32_t e = d->frame + d->max_delay;
  int32_t r = d->write_pos - d->delay;
  if (r < 0) r += e;
  for (int32_t ch = 0; ch < d->channels; ++ch) {
    int16_t* ring = d->buffer + static_cast<size_t>(ch) * e;
    int16_t* x = samples + static_cast<size_t>(ch) * d->frame;
    int32_t w = d->write_pos;
    for (int32_t i = 0; i < d->frame; ++i) {
      ring[w] = x[i];
      if (++w == e) w = 0;
    }
    int32_t p = r;
    for (int32_t i = 0; i < d->frame; ++i) {
      x[i] = ring[p];
      if (++p == e) p = 0;
    }
  }
  // Advances by frame modulo the ring length without a division: with frame 160 and max_delay 400
  // the ring has 560 places, and 480 goes to 480 - 400 = 80, the same as 640 - 560.
  if (d->write_pos < d->max_delay) {
    d->write_pos += d->frame;
  } else {
    d->write_pos -= d->max_delay;
  }
}

}  // namespace redezur
