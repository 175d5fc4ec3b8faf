#ifndef REDEZUR_AEC_DELAY_DELAY_LINE_H
#define REDEZUR_AEC_DELAY_DELAY_LINE_H

#include <cstdint>

namespace redezur {

// Multichannel 16-bit delay: each channel a ring of frame + max_delay samples.
struct delay_line {
  int32_t channels;
  int32_t frame;
  int32_t max_delay;
  int32_t delay;
  int16_t* buffer;  // channels x (frame + max_delay)
  int32_t write_pos;
};

// 0, kFeNoMemory, or kFeInvalidValue for a count below 1 or a negative maximum.
int delay_line_create(int32_t channels, int32_t frame, int32_t max_delay, delay_line** out);
void delay_line_free(delay_line* d);
int32_t delay_line_max_delay(const delay_line* d);
// 0 .. max_delay; the caller keeps it there.
void delay_line_set_delay(delay_line* d, int32_t delay);
// samples: channels x frame, channel after channel; replaced by the delayed frame.
void delay_line_process(delay_line* d, int16_t* samples);

}  // namespace redezur

#endif  // REDEZUR_AEC_DELAY_DELAY_LINE_H
