/*
 * Applies a network's mask to a stream of 10 ms blocks of 16-bit samples and gives one or two
 * masked versions. Incoming samples go two ways: the channels are cut into hops for the filter
 * bank and the network, while the first channel also waits in a ring until the mask for its frame
 * arrives. RunHop then transforms that frame, applies the mask and overlap-adds the result into
 * the output rings, from which blocks are read. Without a successful Rebuild, as after a refused
 * configuration, the output is silence.
 */
#include "aec/mask/mask_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "aec/common/fe_codes.h"
#include "aec/common/fixed_fft.h"
#include "aec/nn/nn_convert.h"

namespace redezur {
namespace aec {
namespace {

constexpr const char* kModelName = "dfsmn_8_16_48k";

// 0 marks a rate without a signal transform, which mask_stage_create turns down.
int32_t SignalFftSize(int32_t rate) { return rate == 16000 ? 640 : (rate == 48000 ? 1920 : 0); }

// Buffers that follow the filter bank's frame and hop; run after creation
// and after every reconfiguration.
bool Rebuild(mask_stage* s) {
  // Cleared first, so that an early return leaves the stage silent rather than running on
  // half-built buffers.
  s->ready = false;
  const mask_fbank* f = s->fbank;
  const int32_t n = f->frame_len;
  const int32_t hop = f->shift;
  const int32_t bins = n / 2;
  // The signal path transforms exactly one frame, overlap-adds whole hops,
  // and needs a mask value for every bin it touches.
  if (n != SignalFftSize(s->rate) || hop < 1 || n % hop != 0) return false;
  // The network gives either one value for each of the bins + 1 frequencies or two such sets.
  // ApplyMask reads the second set up to index 2 x bins, so 320 bins take exactly 321 values, or
  // 641 and more.
  if (s->mask_dim != bins + 1 && s->mask_dim < 2 * bins + 1) return false;
  s->channels = f->channels;
  s->hop = hop;
  // The block rounded up to whole hops, so that a written hop ends at or before the end of the
  // ring: block 160 with hop 64 gives 192.
  s->out_len = ((s->block + hop - 1) / hop) * hop;
  s->hop_buffer.assign(static_cast<size_t>(s->channels) * hop, 0);
  s->hop_fill = 0;
  const int32_t state_bytes = nn_net_state_size(s->model, 1, 1);
  // One area serves the filter bank's FFT and later the signal path with its three buffers of n
  // floats, so it is sized for the largest need.
  const int32_t work_bytes = std::max({12 * n, state_bytes, mask_fbank_scratch_bytes(f)});
  s->work.assign(static_cast<size_t>(work_bytes) / 4 + 4, 0.0f);
  // Carries the features into the network and then the mask out of it, hence the larger of the two
  // sizes.
  s->features.assign(static_cast<size_t>(std::max(s->mask_dim, mask_fbank_output_bytes(f) / 4)),
                     0.0f);
  // Bound after the assignment above, which can move the storage.
  mask_fbank_bind_scratch(s->fbank, s->work.data());
  if (nn_net_state_init(s->net, s->model, reinterpret_cast<uint8_t*>(s->work.data())) != 0) {
    return false;
  }
  // When a mask arrives the ring must still hold the frame its features
  // came from: a frame plus the network's look-ahead and the frames the
  // filter bank's deltas hold back, in hops.
  const int32_t need = n + (nn_net_delay(s->net) + mask_fbank_delay(f)) * hop;
  // A multiple of the block, so the block copy in mask_stage_process2 does not have to wrap.
  s->ring_len = ((need + s->block - 1) / s->block) * s->block;
  s->signal_ring.assign(static_cast<size_t>(s->ring_len), 0);
  s->ring_write = s->ring_read = 0;
  mask_synthesis& syn = s->synthesis;
  syn.window.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    syn.window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / (n - 1)));
  }
  syn.overlaps = n / hop;
  // A frame is windowed both before and after the transforms, so overlapping frames add up to the
  // sum of the squared windows. Two segments of a 640-sample window give about 1.006 at i = 0, and
  // the inverse takes that out.
  syn.inv_energy.resize(static_cast<size_t>(hop));
  for (int32_t i = 0; i < hop; ++i) {
    float e = 0.0f;
    for (int32_t seg = 0; seg < syn.overlaps; ++seg) {
      const float w = syn.window[seg * hop + i];
      e += w * w;
    }
    syn.inv_energy[i] = 1.0f / e;
  }
  for (int o = 0; o < 2; ++o) {
    syn.ola[o].assign(static_cast<size_t>(n), 0.0f);
    syn.ola_pos[o] = 0;
    s->out_ring[o].assign(static_cast<size_t>(s->out_len), 0);
  }
  s->out_write = s->out_read = 0;
  s->started = 0;
  s->ready = true;
  return true;
}

// Scales a packed spectrum in place: spec[0] is zero frequency, spec[1] half the rate, and real
// and imaginary pairs follow. The floor is added to a gain and the sum capped at 1. A power of
// zero takes the first set of values as plain gains, because a ratio raised to it would be 1
// throughout.
void ApplyMask(const mask_stage* s, float* spec, int32_t bins, float power) {
  const float* mask = s->features.data();
  const float fl = s->gain_floor;
  auto gain = [fl](float g) { return std::min(g + fl, 1.0f); };
  if (s->mask_dim == bins + 1 || std::fabs(power) < 1e-8f) {
    spec[0] *= gain(mask[0]);
    for (int32_t k = 1; k < bins; ++k) {
      const float g = gain(mask[k]);
      spec[2 * k] *= g;
      spec[2 * k + 1] *= g;
    }
    spec[1] *= gain(mask[bins]);
    return;
  }
  // Ratio mask: the network's two halves weigh speech against the rest.
  spec[0] *= gain(std::pow(mask[0] / ((mask[0] + 1e-8f) + mask[bins + 1]), power));
  for (int32_t k = 1; k < bins; ++k) {
    // Values of 0.6 and 0.2 with a power of 2 give 0.75 squared, or 0.5625, before the floor is
    // added.
    const float g = gain(std::pow(mask[k] / (mask[k] + mask[bins + 1 + k] + 1e-8f), power));
    spec[2 * k] *= g;
    spec[2 * k + 1] *= g;
  }
  // Zeroed outright, so the gain floor does not reach the top eight bins or half the rate.
  for (int32_t k = bins - 8; k < bins; ++k) spec[2 * k] = spec[2 * k + 1] = 0.0f;
  spec[1] = 0.0f;
}

// Resynthesises one masked spectrum into output ring o at out_write.
void OverlapAdd(mask_stage* s, int o, const float* y) {
  mask_synthesis& syn = s->synthesis;
  const int32_t hop = s->hop;
  const int32_t h = syn.ola_pos[o];
  float* ola = syn.ola[o].data();
  int16_t* ring = s->out_ring[o].data();
  for (int32_t n = 0; n < hop; ++n) {
    // The first segment completes the sum for this hop; slot h holds what earlier frames left for
    // it.
    float v = (syn.window[n] * y[n] + ola[h * hop + n]) * syn.inv_energy[n];
    v = std::min(std::max(v, -32768.0f), 32767.0f);
    ring[(s->out_write + n) % s->out_len] = static_cast<int16_t>(v);
  }
  for (int32_t seg = 1; seg < syn.overlaps; ++seg) {
    float* slot = ola + ((h + seg) % syn.overlaps) * hop;
    const float* w = syn.window.data() + seg * hop;
    const float* ys = y + seg * hop;
    if (seg < syn.overlaps - 1) {
      for (int32_t n = 0; n < hop; ++n) slot[n] += w[n] * ys[n];
    } else {
      // This slot was played out on the previous call and still holds its old sums, so the last
      // segment overwrites it instead of adding.
      for (int32_t n = 0; n < hop; ++n) slot[n] = w[n] * ys[n];
    }
  }
  syn.ola_pos[o] = (h + 1) % syn.overlaps;
}

// One hop of every channel: features, mask, masked resynthesis. True when
// output was written.
bool RunHop(mask_stage* s, const int16_t* hop_samples, bool second) {
  // Leaving before there is a mask keeps ring_read where it is. That is how the signal waits out
  // the delays of the filter bank and the network: the first mask meets the first frame.
  if (mask_fbank_process(s->fbank, hop_samples, s->features.data()) <= 0) return false;
  nn_output out{};
  if (nn_net_run(s->net, s->features.data(), 0, kNnInputFloat, 1, &out) != 0 || out.frames < 1) {
    return false;
  }
  // Frame exponents lie in 0..31: the scale is an exact power of two.
  const float scale = nn_pow2f(-out.frame_exponents[0]);
  // The mask replaces the features, which the network has read by now. A value of 16384 with
  // exponent 15 becomes 0.5.
  for (int32_t j = 0; j < s->mask_dim; ++j) {
    s->features[j] = static_cast<float>(out.values[j]) * scale;
  }
  const int32_t n = s->fbank->frame_len;
  float* frame = s->work.data();
  float* spec = frame + n;
  float* spec2 = frame + 2 * n;
  for (int32_t i = 0; i < n; ++i) {
    frame[i] = s->signal_ring[(s->ring_read + i) % s->ring_len] * s->synthesis.window[i];
  }
  s->ring_read = (s->ring_read + s->hop) % s->ring_len;
  s->fft_forward(spec, frame);
  // Copied before the first mask changes spec in place.
  if (second) std::memcpy(spec2, spec, static_cast<size_t>(n) * 4);
  for (int o = 0; o < (second ? 2 : 1); ++o) {
    float* sp = o == 0 ? spec : spec2;
    ApplyMask(s, sp, n / 2, s->powers[o]);
    s->fft_inverse(frame, sp);
    OverlapAdd(s, o, frame);
  }
  return true;
}

}  // namespace

mask_stage* mask_stage_create(const nn_model* model, int32_t rate) {
  if (model == nullptr || (rate != 8000 && rate != 16000 && rate != 48000)) return nullptr;
  auto* s = new (std::nothrow) mask_stage();
  if (s == nullptr) return nullptr;
  try {
    // Borrowed: reconfiguration reads the model again and mask_stage_free leaves it alone, so it
    // must outlive the stage.
    s->model = model;
    s->rate = rate;
    s->block = rate / 100;
    s->fbank = mask_fbank_create(rate, nn_model_input_dim(model));
    s->mask_dim = nn_model_output_dim(model);
    const int arena = nn_net_arena_size(model, 1, 1);
    bool ok = s->fbank != nullptr && arena > 0 && SignalFftSize(rate) > 0;
    if (ok) {
      s->fft_forward = rate == 16000 ? fft640_forward : fft1920_forward;
      s->fft_inverse = rate == 16000 ? fft640_inverse : fft1920_inverse;
      s->arena.assign(static_cast<size_t>(arena), 0);
      ok = nn_net_create(&s->net, model, s->arena.data(), 1, 1) != nullptr && Rebuild(s);
    }
    if (ok) return s;
  } catch (const std::bad_alloc&) {
  }
  mask_stage_free(s);
  return nullptr;
}

// A refusal silences the output until a later call succeeds, even where the filter bank has kept
// its old settings. Success drops the audio buffered so far.
int mask_stage_configure(mask_stage* s, const mask_fbank_config* config) {
  if (s == nullptr || config == nullptr) return kFeNullArgument;
  try {
    if (mask_fbank_configure(s->fbank, config) != 0) {
      s->ready = false;
      return kMaskConfigRefused;
    }
    return Rebuild(s) ? kFeOk : kMaskConfigRefused;
  } catch (const std::bad_alloc&) {
    s->ready = false;
    return kMaskConfigRefused;
  }
}

int mask_stage_set_powers(mask_stage* s, float p0, float p1) {
  if (s == nullptr) return kFeNullArgument;
  // Written as a negated range so that NaN is refused as well.
  if (!(p0 >= 0.0f && p0 <= 2.0f && p1 >= 0.0f && p1 <= 2.0f)) return kFeInvalidValue;
  s->powers[0] = p0;
  s->powers[1] = p1;
  return 0;
}

int mask_stage_get_info(const mask_stage* s, mask_stage_info* info) {
  if (s == nullptr || info == nullptr) return kFeNullArgument;
  info->model_name = kModelName;
  info->frame_bytes = 2 * s->block;
  info->frame_bytes_again = 2 * s->block;
  info->hop_bytes = 2 * s->hop;
  info->mask_bytes = 4 * s->mask_dim;
  info->gain_floor = s->gain_floor;
  info->rate = s->rate;
  info->channels = s->channels;
  // The record has always told delta order 0 and left the window as the
  // caller had it; the filter bank's own getter tells both.
  const int32_t window = info->fbank.delta_window;
  if (mask_fbank_get_config(s->fbank, &info->fbank) != 0) return kFeInvalidValue;
  info->fbank.delta_order = 0;
  info->fbank.delta_window = window;
  return 0;
}

int mask_stage_process(mask_stage* s, const int16_t* in, int16_t* out) {
  return mask_stage_process2(s, in, out, nullptr);
}

int mask_stage_process2(mask_stage* s, const int16_t* in, int16_t* out0, int16_t* out1) {
  if (s == nullptr || in == nullptr || out0 == nullptr) return kFeNullArgument;
  const int32_t block = s->block;
  if (!s->ready) {
    std::memset(out0, 0, static_cast<size_t>(block) * 2);
    if (out1 != nullptr) std::memset(out1, 0, static_cast<size_t>(block) * 2);
    return 0;
  }
  std::memcpy(s->signal_ring.data() + s->ring_write, in, static_cast<size_t>(block) * 2);
  s->ring_write = (s->ring_write + block) % s->ring_len;
  bool produced_now = false;
  for (int32_t pos = 0; pos < block;) {
    // Cuts the block at hop boundaries and carries the rest over in hop_buffer: block 160 with hop
    // 64 is first taken as 64, 64 and 32.
    const int32_t take = std::min(block - pos, s->hop - s->hop_fill);
    for (int32_t ch = 0; ch < s->channels; ++ch) {
      std::memcpy(s->hop_buffer.data() + static_cast<size_t>(ch) * s->hop + s->hop_fill,
                  in + static_cast<size_t>(ch) * block + pos, static_cast<size_t>(take) * 2);
    }
    s->hop_fill += take;
    pos += take;
    if (s->hop_fill == s->hop) {
      s->hop_fill = 0;
      if (RunHop(s, s->hop_buffer.data(), out1 != nullptr)) {
        s->started = 1;
        produced_now = true;
        s->out_write = (s->out_write + s->hop) % s->out_len;
      }
    }
  }
  int16_t* outs[2] = {out0, out1};
  // With hop equal to block both output positions stay at 0, which reads as a full ring, so a call
  // without new output would repeat the last hop.
  const bool silent = !s->started || (s->hop == block && !produced_now);
  // With block 160 and hop 320, a new hop brings out_write back to 0 and the difference of 0 means
  // 320 samples; after one block is read, 0 - 160 + 320 leaves 160.
  int32_t buffered = (s->out_write - s->out_read + s->out_len) % s->out_len;
  if (buffered == 0) buffered = s->out_len;  // equal positions: a full ring
  for (int o = 0; o < 2; ++o) {
    if (outs[o] == nullptr) continue;
    if (silent) {
      std::memset(outs[o], 0, static_cast<size_t>(block) * 2);
    } else if (buffered >= block) {
      for (int32_t n = 0; n < block; ++n) {
        outs[o][n] = s->out_ring[o][(s->out_read + n) % s->out_len];
      }
    }
  }
  // Moves once per call, after both outputs have read from the same position.
  if (!silent && buffered >= block) s->out_read = (s->out_read + block) % s->out_len;
  return 0;
}

int mask_stage_free(mask_stage* s) {
  if (s == nullptr) return kFeNullArgument;
  mask_fbank_free(s->fbank);
  delete s;
  return 0;
}

}  // namespace aec
}  // namespace redezur
