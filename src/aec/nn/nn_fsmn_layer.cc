/*
 * Runs a streaming FSMN memory layer: an output frame is a delayed input frame plus weighted sums
 * over earlier and later frames of the same unit. A ring per stream keeps the recent input frames
 * with their exponents. For each output, ring and new frame are aligned to one exponent in a
 * scratch window and summed there, and the new frame then enters the ring. nn_fsmn_init must set
 * the scratch pointers before a run. Until the look-ahead is filled, frames are taken in without
 * output.
 */
#include "aec/nn/nn_fsmn_layer.h"

#include <cstring>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"

namespace redezur {
namespace aec {
namespace {

inline int64_t Align16(int64_t n) { return (n + 15) & ~int64_t{15}; }

// p[0] and p[1] are the stride and count of the past taps, p[2] and p[3] those of the look-ahead
// taps. With {1, 10, 1, 2} the window spans 12 frames and the history holds 11.
int64_t WindowFrames(const int32_t* p) {
  return static_cast<int64_t>(p[0]) * p[1] + static_cast<int64_t>(p[2]) * p[3];
}

// x * coef rounded and shifted by s0 (a left shift for negative s0).
inline int32_t Tap(int16_t x, int16_t coef, int s0) {
  int64_t prod = static_cast<int64_t>(x) * coef;
  // Half of the last kept unit is added before the shift: 3 * 50 with s0 = 2 gives (150 + 2) >> 2
  // = 38.
  if (s0 >= 1)
    return static_cast<int32_t>((prod + (int64_t{1} << (s0 > 62 ? 62 : s0 - 1))) >>
                                (s0 > 63 ? 63 : s0));
  return nn_shl32_wrap(static_cast<int32_t>(prod), -s0);
}

}  // namespace

int64_t nn_fsmn_history(const int32_t* p, int64_t dim) { return (WindowFrames(p) - 1) * dim; }

int64_t nn_fsmn_scratch_bytes(const int32_t* p, int64_t dim) {
  return Align16(WindowFrames(p) * dim * 2) + dim * 4;
}

int nn_fsmn_init(void* instance, void* shared_scratch) {
  auto* st = static_cast<nn_fsmn_state*>(instance);
  if (st == nullptr || shared_scratch == nullptr) return kNnNullArgument;
  auto* base = static_cast<uint8_t*>(shared_scratch);
  st->window = reinterpret_cast<int16_t*>(base);
  st->accumulator =
      reinterpret_cast<int32_t*>(base + Align16(WindowFrames(st->params) * st->dim * 2));
  return 0;
}

int nn_fsmn_reset(void* instance) {
  auto* st = static_cast<nn_fsmn_state*>(instance);
  if (st == nullptr) return kNnNullArgument;
  // The stored samples can stay, because nn_fsmn_run reads no more of the ring than filled covers.
  st->filled = 0;
  st->write_pos = 0;
  return 0;
}

int nn_fsmn_delay(void* instance) {
  auto* st = static_cast<nn_fsmn_state*>(instance);
  return st == nullptr ? 0 : st->delay;
}

int nn_fsmn_run(void* instance, const nn_layer_cursor* cursor, nn_pass* pass) {
  auto* st = static_cast<nn_fsmn_state*>(instance);
  if (st == nullptr || cursor == nullptr || pass == nullptr) return kNnNullArgument;
  if (pass->streams < 1) {
    nn_fsmn_reset(st);
    return 1;
  }
  const int32_t* p = st->params;
  const int64_t dim = st->dim;
  const int64_t m_len = st->history;
  // Window frame that the output belongs to, with p[2] * p[3] frames after it. For {1, 10, 1, 2}
  // it is frame 9 of 0 to 11, and need is two frames.
  const int64_t centre = static_cast<int64_t>(p[0]) * p[1] - 1;
  const int64_t need = static_cast<int64_t>(p[2]) * p[3] * dim;
  const int s0 = cursor->shifts[0];
  const int s1 = cursor->shifts[1];
  const int16_t* coef = cursor->fsmn_coefs;
  const int frames = pass->frames;
  const int streams = pass->streams;

  // Output rows overwrite the shared exponents, so keep the input's aside.
  auto* in_q = static_cast<int8_t*>(pass->scratch_in);
  std::memcpy(in_q, pass->exponents, static_cast<size_t>(frames) * streams * dim);

  int produced_total = 0;
  // Output rows are packed stream by stream, so the number of frames to be produced must be known
  // before the second stream's rows can be placed.
  for (int f = 0; f < frames; ++f) {
    int64_t filled = st->filled + f * dim;
    if ((filled < m_len ? filled : m_len) >= need) ++produced_total;
  }

  int produced = 0;
  for (int f = 0; f < frames; ++f) {
    const int64_t filled = st->filled;
    const int64_t wp = st->write_pos;
    const bool produce = filled >= need;
    for (int s = 0; s < streams; ++s) {
      int16_t* mem = st->memory + s * m_len;
      int8_t* mem_q = st->memory_exponents + s * m_len;
      const int64_t row = static_cast<int64_t>(s) * frames + f;
      const int16_t* x = pass->input + row * dim;
      const int8_t* xq = in_q + row * dim;
      if (produce) {
        int e = nn_min_exponent(xq, dim);
        int held = nn_min_exponent(mem_q, filled);
        if (held < e) e = held;
        int16_t* w = st->window;
        int64_t skip_taps = 0;
        if (filled == m_len) {
          // A full ring has its oldest frame at the write position, so reading from there restores
          // time order.
          for (int64_t i = 0; i < m_len; ++i) {
            int64_t idx = (wp + i) % m_len;
            w[i] = mem[idx];
            nn_align(&w[i], &mem_q[idx], 1, e);
          }
        } else {
          std::memcpy(w + (m_len - filled), mem, static_cast<size_t>(filled) * 2);
          nn_align(w + (m_len - filled), mem_q, filled, e);
          const int64_t span = static_cast<int64_t>(p[0]) * dim;
          // The front of the window is not filled here, so taps that would land in it are skipped:
          // with 2 of 11 history frames present and stride 1, the first 9 taps drop out.
          skip_taps = (m_len - filled + span - 1) / span;
        }
        std::memcpy(w + m_len, x, static_cast<size_t>(dim) * 2);
        nn_align(w + m_len, xq, dim, e);

        int32_t* acc = st->accumulator;
        const int16_t* c_frame = w + centre * dim;
        for (int64_t d = 0; d < dim; ++d) {
          // The centre frame enters with weight one. It is shifted by s1 - s0 to match the
          // fractional bits of the tap products.
          acc[d] = s1 >= s0 ? nn_shl32_wrap(c_frame[d], s1 - s0) : nn_shr32(c_frame[d], s0 - s1);
        }
        for (int64_t t = skip_taps; t < p[1]; ++t) {
          const int16_t* wf = w + t * p[0] * dim;
          const int16_t* cr = coef + t * dim;
          for (int64_t d = 0; d < dim; ++d) {
            acc[d] = static_cast<int32_t>(static_cast<uint32_t>(acc[d]) +
                                          static_cast<uint32_t>(Tap(wf[d], cr[d], s0)));
          }
        }
        for (int64_t t = 1; t <= p[3]; ++t) {
          const int16_t* wf = w + (centre + t * p[2]) * dim;
          const int16_t* cr = coef + (p[1] + t - 1) * dim;
          for (int64_t d = 0; d < dim; ++d) {
            acc[d] = static_cast<int32_t>(static_cast<uint32_t>(acc[d]) +
                                          static_cast<uint32_t>(Tap(wf[d], cr[d], s0)));
          }
        }
        const int64_t out_row = static_cast<int64_t>(s) * produced_total + produced;
        for (int64_t d = 0; d < dim; ++d) {
          nn_int32_to_element(acc[d], e + s1 - s0, &pass->output[out_row * dim + d],
                              &pass->exponents[out_row * dim + d]);
        }
      }
      // Slot wp may be overwritten only now: in a full ring it held the oldest frame, which the
      // window needed.
      std::memcpy(mem + wp, x, static_cast<size_t>(dim) * 2);
      std::memcpy(mem_q + wp, xq, static_cast<size_t>(dim));
    }
    // The counters are shared by all streams, so they move only after the last stream has used
    // them.
    if (produce) ++produced;
    int64_t next = wp + dim;
    st->write_pos = static_cast<int32_t>(next >= m_len ? 0 : next);
    int64_t grown = filled + dim;
    st->filled = static_cast<int32_t>(grown < m_len ? grown : m_len);
  }
  pass->frames = produced;
  return produced == 0 ? 1 : 0;
}

}  // namespace aec
}  // namespace redezur
