/*
 * Keeps a delayed copy of the microphone and decides block by block whether it replaces the
 * processed output. fe_monitor_feed stores the microphone and moves the state on from the
 * reference level; fe_monitor_process then acts on that state and completes the two fades. They
 * must be called in this order, once each per block, because the delayed block is read relative to
 * the write_pos that feed leaves behind.
 */
#include "aec/engine/fe_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "aec/api/fe_api.h"
#include "aec/engine/fe_pcm.h"

namespace redezur {
namespace {

constexpr int32_t kFadeLen = kMonitorWindow / 2;

// Mean magnitude above 1/4096 counts as playing.
constexpr float kActiveSumPerSample = 1.0f / 4096.0f;

// The delayed microphone block at the read side of the ring.
int16_t DelayedAt(const fe_monitor* m, int32_t i) { return m->ring[(m->write_pos + i) % m->size]; }

}  // namespace

fe_monitor* fe_monitor_create(int32_t latency, int32_t block) {
  if (latency < 0 || block < 1) return nullptr;
  auto* m = new (std::nothrow) fe_monitor();
  if (m == nullptr) return nullptr;
  // After a feed, write_pos points at the oldest block, which lies exactly latency samples before
  // the newest. With latency 0 it is the block just fed.
  m->size = latency + block;
  m->block = block;
  m->ring = new (std::nothrow) int16_t[static_cast<size_t>(m->size)]();
  if (m->ring == nullptr) {
    delete m;
    return nullptr;
  }
  // Square root of a Hann window: the first half rises, the second falls, and the squares of the
  // two gains used together sum to about 1. The cap at 32767 keeps the values within 16 bits.
  for (int32_t k = 0; k < kMonitorWindow; ++k) {
    const double w = 32768.0 * std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * k / 255.0));
    m->window[k] = static_cast<int16_t>(w > 32767.0 ? 32767 : static_cast<int32_t>(w));
  }
  return m;
}

int fe_monitor_feed(fe_monitor* m, const float* mic, const float* ref) {
  if (m == nullptr || mic == nullptr || ref == nullptr) return kFeApiNullArgument;
  for (int32_t i = 0; i < m->block;) {
    const int32_t pos = (m->write_pos + i) % m->size;
    const int32_t run = std::min(m->block - i, m->size - pos);
    fe_float_to_s16(mic + i, m->ring + pos, run);
    i += run;
  }
  m->write_pos = (m->write_pos + m->block) % m->size;
  float sum = 0.0f;
  for (int32_t i = 0; i < m->block; ++i) sum += std::fabs(ref[i]);
  if (sum > static_cast<float>(m->block) * kActiveSumPerSample) {
    m->quiet_countdown = kMonitorQuietBlocks;
    // A fade to the microphone that is still pending is cancelled here, as the output has not
    // changed yet.
    m->state = m->state == kMonitorPassThrough ? kMonitorBack : kMonitorNormal;
  } else if (m->quiet_countdown > 0) {
    // After an active block, 100 quiet ones bring the count to 0 and the next one asks for the
    // fade. A new monitor starts at 0, so a quiet first block asks at once.
    --m->quiet_countdown;
  } else if (m->state == kMonitorNormal) {
    m->state = kMonitorToPassThrough;
  }
  return kFeApiOk;
}

int fe_monitor_process(fe_monitor* m, int16_t* out, int16_t* tap) {
  if (m == nullptr || out == nullptr) return kFeApiNullArgument;
  const int32_t fade = std::min(kFadeLen, m->block);
  switch (m->state) {
    case kMonitorToPassThrough:
      for (int32_t i = 0; i < fade; ++i) {
        // Both gains are Q15; 16384 is half a step, added to round before the shift.
        out[i] = static_cast<int16_t>(
            (out[i] * m->window[kFadeLen + i] + DelayedAt(m, i) * m->window[i] + 16384) >> 15);
      }
      for (int32_t i = fade; i < m->block; ++i) out[i] = DelayedAt(m, i);
      m->state = kMonitorPassThrough;
      return kMonitorSwitchedToPassThrough;
    case kMonitorPassThrough:
      for (int32_t i = 0; i < m->block; ++i) out[i] = DelayedAt(m, i);
      if (tap != nullptr) {
        for (int32_t i = 0; i < m->block; ++i) tap[i] = out[i];
      }
      return kMonitorNoSwitch;
    case kMonitorBack:
      for (int32_t i = 0; i < fade; ++i) {
        out[i] = static_cast<int16_t>(
            (DelayedAt(m, i) * m->window[kFadeLen + i] + out[i] * m->window[i] + 16384) >> 15);
      }
      // Samples past the fade keep the processed output already in out.
      m->state = kMonitorNormal;
      return kMonitorSwitchedBack;
    default: return kMonitorNoSwitch;
  }
}

int fe_monitor_free(fe_monitor* m) {
  if (m == nullptr) return kFeApiNullArgument;
  delete[] m->ring;
  delete m;
  return kFeApiOk;
}

}  // namespace redezur
