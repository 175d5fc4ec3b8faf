/*
 * Splits a multichannel signal into overlapping spectra and puts it back together, one hop per
 * call. Analysis pre-emphasises the new hop, folds six windowed hops into a two-hop frame and
 * transforms it; synthesis inverts the transform, spreads the frame over six accumulators and
 * de-emphasises the one that is complete. Both keep their blocks as pointer rings that turn one
 * step at the end of a call. Filter states and rings carry over, so hops must be fed in order.
 */
#include "aec/common/wola_bank.h"

#include <cstdlib>
#include <cstring>

#include "aec/common/fe_codes.h"
#include "aec/common/vector_ops.h"
#include "aec/common/wola_prototypes.h"

namespace redezur {
namespace {

constexpr float kEmphasis = 0.9f;

int HopOf(int type) {
  switch (type) {
    case kWolaHop160: return 160;
    case kWolaHop320: return 320;
    default: return 0;
  }
}

// Any type other than kWolaHop160 gets the long table, so the create functions reject unknown
// types through HopOf first.
const float* PrototypeOf(int type) {
  return type == kWolaHop160 ? kWolaPrototype960 : kWolaPrototype1920;
}

template <typename B>
void RotateUp(B** ring) {
  // The oldest block moves to the last slot for reuse; the pointer ranges overlap, hence memmove.
  B* first = ring[0];
  std::memmove(ring, ring + 1, sizeof(B*) * (kWolaBlocks - 1));
  ring[kWolaBlocks - 1] = first;
}

}  // namespace

int wola_analysis_create(int32_t channels, int type, wola_analysis** out) {
  *out = nullptr;
  int hop = HopOf(type);
  if (hop == 0) return kFeUnsupportedType;
  // calloc nulls every pointer, so after a later failure wola_analysis_free meets only null or
  // owned pointers.
  auto* a = static_cast<wola_analysis*>(std::calloc(1, sizeof(wola_analysis)));
  if (a == nullptr) return kFeNoMemory;
  a->channels = channels;
  a->hop = a->advance = hop;
  a->blocks = kWolaBlocks;
  int rc = real_fft_create(2 * hop, 0, &a->fft);
  if (rc == kFeOk) {
    // At least one element, since calloc of zero may return null and look like a lack of memory.
    a->preemph_state = static_cast<float*>(std::calloc(channels > 0 ? channels : 1, sizeof(float)));
    a->frame = static_cast<float*>(std::calloc(2 * hop, sizeof(float)));
    if (a->preemph_state == nullptr || a->frame == nullptr) rc = kFeNoMemory;
  }
  const float* window = PrototypeOf(type);
  for (int b = 0; rc == kFeOk && b < kWolaBlocks; ++b) {
    // The prototype is copied in reverse: with hop 160 the newest sample (b = 5, n = 159) gets
    // window[959 - 959] = window[0], and the oldest gets window[959].
    rc = float_vector_create(hop, false, &a->segments[b]);
    if (rc == kFeOk) rc = float_matrix_create(channels, hop, false, &a->history[b]);
    if (rc != kFeOk) break;
    // history block b holds samples b*hop .. of the six; weight window[6 hop - 1 - t]
    for (int n = 0; n < hop; ++n)
      a->segments[b]->data[n] = window[kWolaBlocks * hop - 1 - (b * hop + n)];
  }
  if (rc != kFeOk) {
    wola_analysis_free(a);
    return rc;
  }
  *out = a;
  return kFeOk;
}

void wola_analysis_free(wola_analysis* a) {
  if (a == nullptr) return;
  real_fft_free(a->fft);
  std::free(a->preemph_state);
  std::free(a->frame);
  for (int b = 0; b < kWolaBlocks; ++b) {
    float_vector_free(a->segments[b]);
    float_matrix_free(a->history[b]);
  }
  std::free(a);
}

int32_t wola_analysis_hop(const wola_analysis* a) { return a->hop; }
int32_t wola_analysis_advance(const wola_analysis* a) { return a->advance; }

void wola_analysis_process(wola_analysis* a, const float_matrix* in, float_matrix* out) {
  const int hop = a->hop;
  for (int ch = 0; ch < a->channels; ++ch) {
    float* newest = a->history[kWolaBlocks - 1]->row[ch];
    a->preemph_state[ch] = pre_emphasis(newest, in->row[ch], hop, kEmphasis, a->preemph_state[ch]);
    // Blocks 0, 2 and 4 add into the first half of the frame and 1, 3 and 5 into the second, which
    // wraps six hops onto a transform two hops long.
    for (int half = 0; half < 2; ++half) {
      float* f = a->frame + half * hop;
      for (int n = 0; n < hop; ++n) f[n] = 0.0f;
      for (int m = 0; m < 3; ++m) {
        int b = 2 * m + half;
        const float* h = a->history[b]->row[ch];
        const float* w = a->segments[b]->data;
        for (int n = 0; n < hop; ++n) f[n] += h[n] * w[n];
      }
    }
    real_fft_forward(a->fft, a->frame, out->row[ch]);
  }
  // Done once, after the channel loop, since each block holds a row for every channel.
  RotateUp(a->history);
}

int wola_synthesis_create(int32_t channels, int type, wola_synthesis** out) {
  *out = nullptr;
  int hop = HopOf(type);
  if (hop == 0) return kFeUnsupportedType;
  auto* s = static_cast<wola_synthesis*>(std::calloc(1, sizeof(wola_synthesis)));
  if (s == nullptr) return kFeNoMemory;
  s->channels = channels;
  s->hop = s->advance = hop;
  s->blocks = kWolaBlocks;
  int rc = real_fft_create(2 * hop, 0, &s->fft);
  if (rc == kFeOk) {
    s->deemph_state = static_cast<float*>(std::calloc(channels > 0 ? channels : 1, sizeof(float)));
    s->time = static_cast<float*>(std::calloc(2 * hop, sizeof(float)));
    if (s->deemph_state == nullptr || s->time == nullptr) rc = kFeNoMemory;
  }
  const float* window = PrototypeOf(type);
  for (int b = 0; rc == kFeOk && b < kWolaBlocks; ++b) {
    // Points into the constant table, so wola_synthesis_free must not release the segments.
    s->segments[b] = window + b * hop;
    rc = float_matrix_create(channels, hop, false, &s->accumulators[b]);
  }
  if (rc != kFeOk) {
    wola_synthesis_free(s);
    return rc;
  }
  *out = s;
  return kFeOk;
}

void wola_synthesis_free(wola_synthesis* s) {
  if (s == nullptr) return;
  real_fft_free(s->fft);
  std::free(s->deemph_state);
  std::free(s->time);
  for (int b = 0; b < kWolaBlocks; ++b) float_matrix_free(s->accumulators[b]);
  std::free(s);
}

void wola_synthesis_process(wola_synthesis* s, const float_matrix* in, float_matrix* out) {
  const int hop = s->hop;
  for (int ch = 0; ch < s->channels; ++ch) {
    real_fft_inverse(s->fft, in->row[ch], s->time);
    for (int j = 0; j < kWolaBlocks; ++j) {
      float* acc = s->accumulators[j]->row[ch];
      // The two-hop frame repeats three times under the window, so block j reads half j % 2.
      const float* g = s->time + (j % 2) * hop;
      const float* w = s->segments[j];
      for (int n = 0; n < hop; ++n) acc[n] += g[n] * w[n];
    }
    // Once running, this block has taken segments 5 down to 0 over six calls, and no later frame
    // adds to it. It is cleared after output because RotateUp makes it the newest accumulator.
    float* done = s->accumulators[0]->row[ch];
    s->deemph_state[ch] = de_emphasis(out->row[ch], done, hop, kEmphasis, s->deemph_state[ch]);
    std::memset(done, 0, sizeof(float) * hop);
  }
  RotateUp(s->accumulators);
}

}  // namespace redezur
