/*
 * Wraps the block engine in a handle API that accepts input of any positive length.
 * fe_config_default fills a config, fe_init checks it and builds the handle with its engine, FIFOs
 * and frame buffers, and fe_uninit releases it and nulls the caller's pointer. fe_process queues
 * microphone and reference bytes in step and gives whole frames to the engine, so a remainder
 * waits for the next call. The handle has no lock here, so fe_process and fe_reset on one handle
 * must not overlap.
 */
#include "aec/api/fe_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "aec/engine/fe_engine.h"
#include "aec/engine/fe_fifo.h"
#include "aec/engine/fe_handle.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kVersionDate = "20200702";
constexpr int32_t kFifoMs = 100;

// The second algorithm type has no implementation; its entry points say so.
void* fe_rtc16k_init() {
  RZ_LOGW("fe_api", "[W] call %s() for NULL", "fe_rtc16k_init");
  return nullptr;
}
void* fe_rtc48k_init() {
  RZ_LOGW("fe_api", "[W] call %s() for NULL", "fe_rtc48k_init");
  return nullptr;
}

bool Valid(const fe_config& c) {
  // Code further down relies on one 16-bit channel each way: DrainFrames casts the frame bytes
  // straight to int16_t samples.
  return (c.sampling_rate == 16000 || c.sampling_rate == 48000) && c.mic_num == 1 &&
         c.ref_num == 1 && c.out_num == 1 && c.bytes_per_sample == 2 &&
         (c.alg_type == kFeAlgAec || c.alg_type == kFeAlgRtc);
}

void FreeHandle(fe_handle* h) {
  // Also serves handles that fe_init gives up halfway, whose unbuilt members are still null.
  fe_engine_free(h->engine);
  fe_fifo_free(h->mic_fifo);
  fe_fifo_free(h->ref_fifo);
  delete[] h->mic_frame;
  delete[] h->ref_frame;
  delete[] h->out1_frame;
  delete[] h->out2_frame;
  delete h;
}

// Frames out of the FIFOs into the outputs at *offset; the status of the
// last frame, or the engine's error.
int DrainFrames(fe_handle* h, uint8_t* out, uint8_t* out2, int* offset, int* status) {
  const int32_t fb = h->frame_bytes;
  while (fe_fifo_filled(h->mic_fifo) >= fb) {
    fe_fifo_read(h->mic_fifo, h->mic_frame, fb);
    // The microphone frame is already consumed, so the loop still advances. That frame yields no
    // output, and its status stands unless a later frame succeeds.
    if (fe_fifo_read(h->ref_fifo, h->ref_frame, fb) < fb) {
      *status = kFeApiReferenceMissing;
      continue;
    }
    int produced = 0;
    const int r = fe_engine_process(
        h->engine, reinterpret_cast<const int16_t*>(h->mic_frame),
        reinterpret_cast<const int16_t*>(h->ref_frame), fb,
        reinterpret_cast<int16_t*>(h->out1_frame),
        out2 == nullptr ? nullptr : reinterpret_cast<int16_t*>(h->out2_frame), &produced);
    // On an engine error *offset still counts just the frames finished before, which fe_process
    // reports as the output length.
    if (r != kFeApiOk) return r;
    std::memcpy(out + *offset, h->out1_frame, static_cast<size_t>(produced));
    if (out2 != nullptr) std::memcpy(out2 + *offset, h->out2_frame, static_cast<size_t>(produced));
    *offset += produced;
    *status = kFeApiOk;
  }
  return kFeApiOk;
}

}  // namespace

int fe_config_default(fe_config* cfg) {
  // The struct is rebuilt from scratch below, so settings made before this call are lost; callers
  // change fields afterwards.
  if (cfg == nullptr) return kFeApiNullArgument;
  *cfg = fe_config{};
  cfg->sampling_rate = 16000;
  cfg->mic_num = 1;
  cfg->ref_num = 1;
  cfg->out_num = 1;
  cfg->bytes_per_sample = 2;
  cfg->alg_type = kFeAlgAec;
  cfg->alg_TDE_enable = 1;
  // In milliseconds. The engine turns 100 into an offset of -1600 samples and 300 into a search of
  // 4800, at 16 samples per millisecond.
  cfg->alg_TDE_fixed = 100;
  cfg->alg_TDE_auto = 300;
  cfg->alg_AEC_enable = 1;
  cfg->alg_reserved = 1;
  cfg->alg_ANS_enable = 0;
  cfg->alg_AGC_enable = 0;
  // A value of zero or less means no delay line in front of the double-talk gain.
  cfg->alg_VAD_delay = -1;
  cfg->alg_AES_alignEn = 1;
  // Negative betas mean that the values read from the model file apply; the engine takes an
  // override from zero up.
  cfg->alg_AES_beta_vad = -1.0f;
  cfg->alg_AES_beta_asr = -1.0f;
  cfg->asr_src = "aes_asr";
  cfg->alg_FADE_enable = 1;
  return kFeApiOk;
}

const char* fe_get_version(int alg_type) {
  // One static buffer serves all calls, so the text lasts until the next call and must be copied
  // to be kept.
  static char text[128];
  const char* v = alg_type == kFeAlgAec   ? "fe aec v2.0.202304"
                  : alg_type == kFeAlgRtc ? "fe rtc v2.1.0.20201026"
                                          : "alg_type ==> version error";
  std::memset(text, 0, sizeof text);
  std::snprintf(text, sizeof text, "%s;%s", kVersionDate, v);
  return text;
}

fe_handle* fe_init(const fe_config* cfg) {
  if (cfg == nullptr || !Valid(*cfg)) return nullptr;
  // A tap selector naming no stage would leave the second output unwritten.
  if (fe_tap_from_name(cfg->asr_src) == kTapNone) return nullptr;
  // Value-initialised, so members not yet built are null when FreeHandle runs on a partial handle.
  auto* h = new (std::nothrow) fe_handle();
  if (h == nullptr) return nullptr;
  h->config = *cfg;
  // This type passes Valid but ends in a logged null handle, so callers must expect null even for
  // a well-formed config.
  if (cfg->alg_type == kFeAlgRtc) {
    if (cfg->sampling_rate == 16000) {
      fe_rtc16k_init();
    } else {
      fe_rtc48k_init();
    }
    FreeHandle(h);
    return nullptr;
  }
  // Gets the handle's own copy, because the engine may clamp alg_TDE_enable in the config it is
  // given.
  h->engine = vc_fe_kws_init(&h->config);
  // 16000 gives 320 bytes, which is 160 samples or 10 ms of 16-bit mono; 48000 gives 960 bytes,
  // also 10 ms.
  h->frame_bytes = cfg->sampling_rate / 1000 * 20;
  // At 16000 this is 16 * 2 * 100 = 3200 bytes, room for ten frames.
  const int32_t fifo_bytes = cfg->sampling_rate / 1000 * 2 * kFifoMs;
  h->mic_fifo = fe_fifo_create(fifo_bytes);
  h->ref_fifo = fe_fifo_create(fifo_bytes);
  const size_t fb = static_cast<size_t>(h->frame_bytes);
  h->mic_frame = new (std::nothrow) uint8_t[fb]();
  h->ref_frame = new (std::nothrow) uint8_t[fb]();
  h->out1_frame = new (std::nothrow) uint8_t[fb]();
  h->out2_frame = new (std::nothrow) uint8_t[fb]();
  if (h->engine == nullptr || h->mic_fifo == nullptr || h->ref_fifo == nullptr ||
      h->mic_frame == nullptr || h->ref_frame == nullptr || h->out1_frame == nullptr ||
      h->out2_frame == nullptr) {
    FreeHandle(h);
    return nullptr;
  }
  return h;
}

int fe_uninit(fe_handle** handle) {
  if (handle == nullptr || *handle == nullptr) return kFeApiNullArgument;
  FreeHandle(*handle);
  *handle = nullptr;
  return kFeApiOk;
}

int fe_reset(fe_handle* h, int mode) {
  if (h == nullptr) return kFeApiNullArgument;
  // The queues are emptied before mode is examined, so a refused mode also discards the waiting
  // remainder.
  fe_fifo_clear(h->mic_fifo);
  fe_fifo_clear(h->ref_fifo);
  if (mode == 0) return kFeApiUnsupportedMode;
  if (mode != 1) return kFeApiInvalidValue;
  if (h->config.alg_type != kFeAlgAec) return kFeApiUnsupportedMode;
  return fe_engine_restart_tde(h->engine);
}

int fe_process(fe_handle* h, const uint8_t* mic, const uint8_t* ref, int len, uint8_t* out,
               uint8_t* out2, int* out_len) {
  // Output can exceed len, because a remainder from earlier calls may complete a frame: 160 bytes
  // waiting plus 160 new ones give 320. The output buffers need room for len plus almost one
  // frame.
  if (len < 1) return kFeApiInvalidValue;
  if (h == nullptr || mic == nullptr || ref == nullptr || out == nullptr || out_len == nullptr) {
    return kFeApiNullArgument;
  }
  *out_len = 0;
  int offset = 0;
  int status = kFeApiOk;
  // Input longer than the FIFOs' free room goes in chunks, each drained
  // into whole frames before the next is written.
  for (int taken = 0; taken < len;) {
    // The fuller FIFO sets the limit, so both can take the same chunk. With a capacity of 3200,
    // 4000 bytes go as 3200 and 800; at 320 per frame that yields 12 frames and leaves 160 bytes
    // queued.
    const int room =
        h->mic_fifo->capacity - std::max(fe_fifo_filled(h->mic_fifo), fe_fifo_filled(h->ref_fifo));
    const int chunk = std::min(len - taken, room);
    fe_fifo_write(h->mic_fifo, mic + taken, chunk);
    fe_fifo_write(h->ref_fifo, ref + taken, chunk);
    taken += chunk;
    const int r = DrainFrames(h, out, out2, &offset, &status);
    if (r != kFeApiOk) {
      *out_len = offset;
      return r;
    }
  }
  *out_len = offset;
  // Reflects the last frame handled; input too short for a frame returns kFeApiOk with *out_len 0.
  return status;
}

int fe_set_param(fe_handle* h, int value) {
  if (h == nullptr) return kFeApiNullArgument;
  if (value < 1) return kFeApiInvalidValue;
  // The ramp exists in the echo-cancelling engine; for another type a valid value is accepted
  // without effect.
  if (h->config.alg_type == kFeAlgAec) fe_engine_set_ramp(h->engine, value);
  return kFeApiOk;
}

}  // namespace redezur
