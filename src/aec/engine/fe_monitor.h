#ifndef REDEZUR_AEC_ENGINE_FE_MONITOR_H
#define REDEZUR_AEC_ENGINE_FE_MONITOR_H

#include <cstdint>

namespace redezur {

enum FeMonitorState : int32_t {
  kMonitorNormal = 0,
  kMonitorToPassThrough = 1,
  kMonitorPassThrough = 2,
  kMonitorBack = 3,
};

// What fe_monitor_process did to the block.
enum FeMonitorSwitch : int {
  kMonitorNoSwitch = 0,
  kMonitorSwitchedToPassThrough = 1,
  kMonitorSwitchedBack = 2,
};

constexpr int32_t kMonitorWindow = 256;
constexpr int32_t kMonitorQuietBlocks = 100;

// Output monitor: after a second of quiet reference the output becomes the
// unprocessed microphone, delayed by the chain's latency so that it lines
// up with what the stages would have produced; cross-fades both ways.
struct fe_monitor {
  int16_t* ring;
  int32_t write_pos;
  int32_t size;  // latency + block
  int32_t block;
  int32_t quiet_countdown;
  int32_t state;
  int16_t window[kMonitorWindow];
};

fe_monitor* fe_monitor_create(int32_t latency, int32_t block);
// Before processing: the block's microphone and reference (full scale 1.0).
int fe_monitor_feed(fe_monitor* m, const float* mic, const float* ref);
// On the output: 0, or one of FeMonitorSwitch; the tap gets the delayed
// microphone too while passing through.
int fe_monitor_process(fe_monitor* m, int16_t* out, int16_t* tap);
int fe_monitor_free(fe_monitor* m);

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_FE_MONITOR_H
