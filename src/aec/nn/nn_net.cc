/*
 * Builds a network inside two blocks of memory supplied by the caller and runs frames through it.
 * The arena holds what lasts between runs: the net, callbacks, FSMN states and skip rings. The
 * state block holds the working buffers, so nn_net_state_init must follow nn_net_create before the
 * first run. A run converts the input to elements, sends them layer by layer between the two ends
 * of one buffer, and returns the last rows with one exponent per row. All walks over the layers
 * use one cursor, which must advance in the same way everywhere.
 */
#include "aec/nn/nn_net.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_fsmn_layer.h"
#include "aec/nn/nn_kernels.h"
#include "aec/nn/nn_layer_ops.h"
#include "aec/nn/nn_layer_table.h"

namespace redezur {
namespace aec {
namespace {

// Bump allocator over the caller's block. With a null base it only counts,
// so the size queries and the layout share one walk. Every piece reserves
// its length plus its alignment, whatever the base address.
class Carver {
 public:
  explicit Carver(uint8_t* base) : base_(base) {}

  // Returns null for an empty piece and also while measuring. The alignment must be a power of two
  // for the mask to work: with 16, address 0x1003 rounds up to 0x1010.
  void* Take(int64_t length, int64_t alignment, bool zero) {
    if (length <= 0) return nullptr;
    if (alignment < 5) alignment = 4;
    uint8_t* p = nullptr;
    if (base_ != nullptr) {
      uintptr_t at = reinterpret_cast<uintptr_t>(base_ + used_);
      uintptr_t aligned =
          (at + static_cast<uintptr_t>(alignment) - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
      p = reinterpret_cast<uint8_t*>(aligned);
      if (zero) std::memset(p, 0, static_cast<size_t>(length));
    }
    // Rounding up moves the start by at most alignment - 1, so this reservation covers it. The
    // amount does not depend on the address, which is why a measured size matches the later
    // layout.
    used_ += length + alignment;
    return p;
  }

  int64_t used() const { return used_; }
  uint8_t* end() const { return base_ + used_; }

 private:
  uint8_t* base_;
  int64_t used_ = 0;
};

nn_layer_cursor FirstCursor(const nn_model* model) {
  const nn_layer_arrays& a = *model->arrays;
  return {a.types,   a.dims,       a.fsmn_params, a.shifts, a.biases,
          a.weights, a.fsmn_coefs, a.sub_vector,  a.packed};
}

void Advance(nn_layer_cursor* c) {
  const int32_t type = c->types[0];
  // The footprint depends on the current type, dimensions and FSMN parameters, so it must be taken
  // before any pointer moves.
  NnLayerFootprint f = nn_layer_footprint(type, c->dims[0], c->dims[1], c->fsmn_params);
  c->types += 1;
  c->dims += 1;
  c->fsmn_params += f.fsmn_params;
  c->shifts += f.shifts;
  c->biases += f.biases;
  c->weights += f.weights;
  // The footprint is in bytes, but this pointer steps in 16-bit coefficients.
  c->fsmn_coefs += f.fsmn_coefs / 2;
  // A null stays null, which affine layers take as the sign to use the unpacked weights.
  if (c->packed != nullptr) c->packed += 1;
}

// The look-ahead of the FSMN layer that the cursor's next FSMN entry
// belongs to (the first FSMN layer after a skip source).
int64_t NextFsmnDelay(const nn_layer_cursor& c) {
  return static_cast<int64_t>(c.fsmn_params[2]) * c.fsmn_params[3];
}

// Elements of one stream's skip ring: room for a block plus the look-ahead.
int64_t RingLength(int64_t dim, int max_frames, int64_t delay) {
  // Width 4, blocks of up to 10 frames and a look-ahead of 2 give 4 * 12 = 48 elements.
  return dim * (max_frames + delay);
}

// The code after this test indexes the model arrays without further bounds checks, relying on
// nn_model_check having matched them to the layers.
bool Usable(const nn_model* model, int max_frames, int streams) {
  return model != nullptr && max_frames >= 1 && streams >= 1 &&
         nn_model_check(model) == kNnModelUsable;
}

// Lays out (or, with a null base, measures) the arena.
int64_t LayArena(const nn_model* model, uint8_t* base, int max_frames, int streams,
                 nn_net** out_net) {
  // Measuring and laying out must make the same Take calls in the same order. With a null base all
  // pieces are null, so writes through them are kept behind tests of base.
  Carver carve(base);
  auto* net = static_cast<nn_net*>(carve.Take(sizeof(nn_net), 8, true));
  const int32_t n = model->layer_count;
  int32_t** slot = nullptr;
  if (model->input_norm != nullptr) {
    slot = static_cast<int32_t**>(carve.Take(8, 8, true));
  }
  auto* ops = static_cast<nn_layer_ops*>(carve.Take(int64_t{n} * sizeof(nn_layer_ops), 8, true));
  auto* instances = static_cast<void**>(carve.Take(int64_t{n} * sizeof(void*), 8, true));

  int64_t ring_total = 0;
  int32_t pairs = 0;
  nn_layer_cursor c = FirstCursor(model);
  // The rings of all skip pairs share three arrays, so their total is needed before anything is
  // carved.
  for (int32_t i = 0; i < n; ++i) {
    if (c.types[0] == kNnSkipSource) {
      // The model check demands exactly one FSMN layer between a source and its add, so the next
      // FSMN entry is the one inside this pair.
      ring_total += int64_t{streams} * RingLength(c.dims[0], max_frames, NextFsmnDelay(c));
      ++pairs;
    }
    Advance(&c);
  }
  int16_t* ring_values = nullptr;
  int8_t* ring_exponents = nullptr;
  int32_t* ring_positions = nullptr;
  if (ring_total > 0) {
    ring_values = static_cast<int16_t*>(carve.Take(ring_total * 2, 16, true));
    ring_exponents = static_cast<int8_t*>(carve.Take(ring_total, 16, true));
    ring_positions = static_cast<int32_t*>(carve.Take(int64_t{pairs} * 4, 16, true));
  }

  // The second walk starts again from the first layer, as the first one left the cursor past the
  // last.
  c = FirstCursor(model);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t type = c.types[0];
    if (type == kNnFsmn) {
      auto* st = static_cast<nn_fsmn_state*>(carve.Take(sizeof(nn_fsmn_state), 8, true));
      const int64_t m_len = nn_fsmn_history(c.fsmn_params, c.dims[1]);
      auto* memory = static_cast<int16_t*>(carve.Take(int64_t{streams} * m_len * 2, 16, true));
      auto* memory_q = static_cast<int8_t*>(carve.Take(int64_t{streams} * m_len, 16, true));
      if (base != nullptr) {
        st->memory = memory;
        st->memory_exponents = memory_q;
        // The state keeps its own copy of the parameters, so it does not depend on the cursor's
        // position.
        std::memcpy(st->params, c.fsmn_params, sizeof(st->params));
        st->dim = c.dims[1];
        st->history = static_cast<int32_t>(m_len);
        st->streams = streams;
        st->delay = static_cast<int32_t>(NextFsmnDelay(c));
        // Other layer types keep the null instance that the zeroed table starts with.
        instances[i] = st;
      }
    }
    if (base != nullptr) ops[i] = nn_layer_ops_for(type);
    Advance(&c);
  }
  if (base != nullptr) {
    net->model = model;
    net->input_scratch_slot = slot;
    net->ops = ops;
    net->instances = instances;
    net->buffers.ring_values = ring_values;
    net->buffers.ring_exponents = ring_exponents;
    net->buffers.ring_positions = ring_positions;
    net->max_frames = max_frames;
    net->streams = streams;
    *out_net = net;
  }
  return carve.used();
}

struct StateSizes {
  int64_t pingpong;
  int64_t exponents;
  int64_t frame_exponents;
  int64_t scratch;
  int64_t shared;
};

// Sizes are worst cases over all layers for a full block, so one set of buffers serves the whole
// network at any permitted frame count.
StateSizes MeasureState(const nn_model* model, int max_frames, int streams) {
  const int64_t frames = int64_t{max_frames} * streams;
  const int32_t n = model->layer_count;
  const int32_t* dims = model->arrays->dims;
  StateSizes s{16, 0, frames, 0, int64_t{model->input_norm->input_dim} * 4};
  int64_t widest = 0;
  for (int32_t i = 0; i <= n; ++i) {
    if (dims[i] > widest) widest = dims[i];
  }
  nn_layer_cursor c = FirstCursor(model);
  for (int32_t i = 0; i < n; ++i) {
    // A layer's input and output are in the buffer together, at opposite ends, so it must hold
    // both. With 10 rows, 40 in and 64 out that is 10 * 2 * 104 + 16 = 2096 bytes.
    const int64_t bytes = frames * 2 * (int64_t{c.dims[0]} + c.dims[1]) + 16;
    if (bytes > s.pingpong) s.pingpong = bytes;
    if (c.types[0] == kNnFsmn) {
      // Input scaling and the FSMN layers take turns with one region. Input conversion is over
      // before the first layer runs, so the largest need suffices instead of the sum.
      const int64_t need = nn_fsmn_scratch_bytes(c.fsmn_params, c.dims[1]);
      if (need > s.shared) s.shared = need;
    }
    Advance(&c);
  }
  s.exponents = frames * widest;
  s.scratch = 4 * frames * widest;
  return s;
}

int64_t LayState(const StateSizes& s, uint8_t* base, nn_run_buffers* b, void** shared) {
  // With a null base this only measures, as LayArena does. Nothing is cleared, so buffer contents
  // are undefined until a run writes them.
  Carver carve(base);
  void* pingpong = carve.Take(s.pingpong, 16, false);
  void* exponents = carve.Take(s.exponents, 16, false);
  void* frame_exponents = carve.Take(s.frame_exponents, 16, false);
  void* scratch_in = carve.Take(s.scratch, 16, false);
  void* scratch_out = carve.Take(s.scratch, 16, false);
  void* region = carve.Take(s.shared, 16, false);
  if (b != nullptr) {
    b->pingpong = static_cast<int16_t*>(pingpong);
    // This size is in bytes although the pointer is to 16-bit values; nn_net_run halves it.
    b->pingpong_size = static_cast<int32_t>(s.pingpong);
    b->exponents = static_cast<int8_t*>(exponents);
    b->frame_exponents = static_cast<int8_t*>(frame_exponents);
    b->scratch_in = scratch_in;
    b->scratch_out = static_cast<float*>(scratch_out);
    *shared = region;
  }
  return carve.used();
}

// A size that does not fit an int becomes 0, the same answer as for an unusable model, and
// nn_net_create refuses both.
int ToIntSize(int64_t bytes) { return bytes > INT_MAX ? 0 : static_cast<int>(bytes); }

int32_t SaturateToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Round half away from zero, saturated; NaN gives 0.
int32_t RoundToInt32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// One int32 row with exponent a through the offset, halving and scale steps.
void NormaliseRow(const nn_input_norm& norm, const int32_t* x, int a, int16_t* m, int8_t* q) {
  const int oe = norm.offset_exponent;
  // Exponents count fraction bits, so the smaller one is the coarser scale and both terms reach it
  // by right shifts. With a = 12 and oe = 10, x moves right by 2 and the offset stays as it is.
  const int c = a < oe ? a : oe;
  for (int32_t j = 0; j < norm.input_dim; ++j) {
    int64_t xv = nn_shr64(x[j], a - c);
    int64_t ov = nn_shr64(norm.offset[j], oe - c);
    // Halving brings the sum of two 32-bit terms back into 32 bits, so the product with a 32-bit
    // scale fits in 64. The added 1 rounds halves up: 5 and 4 give 5.
    int64_t r = (xv + ov + 1) >> 1;
    int64_t prod = r * norm.scale[j];
    if (norm.scale_shift >= 1) {
      // Capping s keeps the rounding term at 2^61 or less, which can still be added to the product
      // without overflow.
      int s = norm.scale_shift > 62 ? 62 : norm.scale_shift;
      prod = nn_shr64(prod + (int64_t{1} << (s - 1)), norm.scale_shift);
    }
    // The exponent drops by one to make up for the halving above.
    nn_int32_to_element(SaturateToInt32(prod), c - 1, &m[j], &q[j]);
  }
}

int ConvertInput(nn_net* net, const void* input, int input_exponent, int kind, int64_t rows) {
  const nn_input_norm& norm = *net->model->input_norm;
  const int64_t dim = norm.input_dim;
  // Normalisation needs both vectors; with either one absent, the input is converted element by
  // element.
  const bool normalise = norm.offset != nullptr && norm.scale != nullptr;
  int16_t* m = net->buffers.pingpong;
  int8_t* q = net->buffers.exponents;
  if (kind == kNnInputFixed) {
    const auto* x = static_cast<const int32_t*>(input);
    for (int64_t r = 0; r < rows; ++r) {
      if (normalise) {
        NormaliseRow(norm, x + r * dim, input_exponent, m + r * dim, q + r * dim);
      } else {
        for (int64_t j = 0; j < dim; ++j) {
          nn_int32_to_element(x[r * dim + j], input_exponent, &m[r * dim + j], &q[r * dim + j]);
        }
      }
    }
    return kNnOk;
  }
  if (kind != kNnInputFloat) return kNnRunFailed;
  const auto* x = static_cast<const float*>(input);
  // This is the shared region of the state block, reached through the slot that nn_net_state_init
  // fills.
  int32_t* scratch = *net->input_scratch_slot;
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * dim;
    if (!normalise) {
      for (int64_t j = 0; j < dim; ++j)
        nn_float_to_element(xr[j], &m[r * dim + j], &q[r * dim + j]);
      continue;
    }
    float peak = 0.0f;
    for (int64_t j = 0; j < dim; ++j) {
      float v = std::fabs(xr[j]);
      // Once peak is NaN, no comparison replaces it. The test peak > 0 is then false, and the
      // whole row enters normalisation as zeros.
      if (v > peak || std::isnan(v)) peak = v;
    }
    int block = norm.offset_exponent;
    if (peak > 0.0f) {
      // Picks the scale that puts the largest value near the top of 32 bits without passing it. A
      // peak of 3.0 gives 30 - 1.58, cut to 28, and 3 * 2^28 is below 2^31.
      double e = std::trunc(30.0 - std::log2(static_cast<double>(peak)));
      // A non-finite peak has no useful exponent; keep the shifts bounded.
      block = std::isfinite(e) ? static_cast<int>(e < -64 ? -64 : (e > 200 ? 200 : e)) : 0;
    }
    for (int64_t j = 0; j < dim; ++j) {
      scratch[j] = peak > 0.0f ? RoundToInt32(std::ldexp(static_cast<double>(xr[j]), block)) : 0;
    }
    NormaliseRow(norm, scratch, block, m + r * dim, q + r * dim);
  }
  return kNnOk;
}

// The final rows in frame format with exponents kept in 0..31.
void OutputFrames(int16_t* m, const int8_t* q, int64_t rows, int64_t cols, int8_t* fe) {
  for (int64_t r = 0; r < rows; ++r) {
    int16_t* mr = m + r * cols;
    const int8_t* qr = q + r * cols;
    // The row's smallest exponent is the scale that its elements can reach by right shifts,
    // without overflow. Exponents 3 and 5 give 3, and the second mantissa moves right by 2.
    int e = nn_min_exponent(qr, cols);
    if (e > 31) e = 31;
    if (e < 0) e = 0;
    for (int64_t j = 0; j < cols; ++j) {
      // A negative d arises only where the row exponent was raised to 0. An element 10000 with
      // exponent -2 then becomes 40000 and is held at 32767.
      int d = qr[j] - e;
      mr[j] = static_cast<int16_t>(d >= 0 ? nn_shr32(mr[j], d) : [&] {
        int32_t v = nn_shl32_sat(mr[j], -d);
        return v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v);
      }());
    }
    fe[r] = static_cast<int8_t>(e);
  }
}

}  // namespace

int nn_net_arena_size(const nn_model* model, int max_frames, int streams) {
  if (!Usable(model, max_frames, streams)) return 0;
  return ToIntSize(LayArena(model, nullptr, max_frames, streams, nullptr));
}

uint8_t* nn_net_create(nn_net** out_net, const nn_model* model, uint8_t* arena, int max_frames,
                       int streams) {
  if (out_net == nullptr || model == nullptr || arena == nullptr) return arena;
  // Both sizes are tested, so a net is not created when its state block could not be expressed in
  // an int.
  if (!Usable(model, max_frames, streams) || nn_net_arena_size(model, max_frames, streams) == 0 ||
      nn_net_state_size(model, max_frames, streams) == 0) {
    return nullptr;
  }
  int64_t used = LayArena(model, arena, max_frames, streams, out_net);
  // Points just past the space the net occupies, where a caller can place further data.
  return arena + used;
}

int nn_net_state_size(const nn_model* model, int max_frames, int streams) {
  if (!Usable(model, max_frames, streams)) return 0;
  return ToIntSize(LayState(MeasureState(model, max_frames, streams), nullptr, nullptr, nullptr));
}

int nn_net_state_init(nn_net* net, const nn_model* model, uint8_t* state) {
  if (net == nullptr || model == nullptr || state == nullptr) return kNnNullArgument;
  void* shared = nullptr;
  // The sizes come from the limits stored in the net, so the block must have been sized with the
  // same model, frame limit and stream count.
  LayState(MeasureState(model, net->max_frames, net->streams), state, &net->buffers, &shared);
  if (net->input_scratch_slot != nullptr) *net->input_scratch_slot = static_cast<int32_t*>(shared);
  for (int32_t i = 0; i < model->layer_count; ++i) {
    // Every layer is given the same region, so nothing left there by one layer outlives the next
    // one's use.
    if (net->ops[i].init != nullptr) net->ops[i].init(net->instances[i], shared);
  }
  return kNnOk;
}

int nn_net_run(nn_net* net, const void* input, int input_exponent, int input_kind, int frames,
               nn_output* out) {
  if (net == nullptr || input == nullptr || out == nullptr) return kNnNullArgument;
  if (frames < 1 || frames > net->max_frames) return kNnBadFrameCount;
  *out = nn_output{nullptr, nullptr, 0};
  const nn_model* model = net->model;
  const int streams = net->streams;
  nn_run_buffers& b = net->buffers;
  // The arena is zeroed at creation, so a null here means that nn_net_state_init has not run.
  if (b.pingpong == nullptr) return kNnRunFailed;
  // Leaves the mantissas at the front of the ping-pong buffer, which is why current starts there.
  int rc = ConvertInput(net, input, input_exponent, input_kind, int64_t{frames} * streams);
  if (rc != kNnOk) return rc;

  nn_pass pass{};
  pass.input = b.pingpong;
  pass.exponents = b.exponents;
  pass.frame_exponents = b.frame_exponents;
  pass.scratch_in = b.scratch_in;
  pass.scratch_out = b.scratch_out;
  pass.ring_values = b.ring_values;
  pass.ring_exponents = b.ring_exponents;
  pass.ring_position = b.ring_positions;
  pass.frames = frames;
  pass.streams = streams;

  int16_t* current = b.pingpong;
  int64_t ring_delay = 0;
  nn_layer_cursor c = FirstCursor(model);
  for (int32_t i = 0; i < model->layer_count; ++i) {
    const int32_t type = c.types[0];
    const int64_t in = c.dims[0];
    const int64_t out_dim = c.dims[1];
    const int64_t rows = int64_t{pass.frames} * streams;
    if (type == kNnSkipSource) {
      ring_delay = NextFsmnDelay(c);
      const int64_t ring = RingLength(in, net->max_frames, ring_delay);
      pass.ring_length = static_cast<int32_t>(ring);
      int64_t pos = *pass.ring_position;
      for (int s = 0; s < streams; ++s) {
        // Streams have separate rings but advance together, so each starts from the same stored
        // position, which is updated once after the loop.
        pos = *pass.ring_position;
        int16_t* rv = pass.ring_values + s * ring;
        int8_t* rq = pass.ring_exponents + s * ring;
        for (int f = 0; f < pass.frames; ++f) {
          const int64_t row = int64_t{s} * pass.frames + f;
          std::memcpy(rv + pos, current + row * in, static_cast<size_t>(in) * 2);
          std::memcpy(rq + pos, pass.exponents + row * in, static_cast<size_t>(in));
          pos += in;
          // The ring length is a multiple of the frame width, so a frame is never split across the
          // wrap.
          if (pos >= ring) pos = 0;
        }
      }
      *pass.ring_position = static_cast<int32_t>(pos);
      Advance(&c);
      // The source only records; current and the exponents go unchanged to the next layer.
      continue;
    }
    pass.input = current;
    pass.output =
        current != b.pingpong ? b.pingpong : b.pingpong + (b.pingpong_size / 2 - rows * out_dim);
    if (type == kNnSkipAdd) {
      // The frames leaving the FSMN layer entered the skip source
      // (frames + look-ahead) frames before the newest one written.
      const int64_t ring = pass.ring_length;
      // With width 4, a ring of 48, position 8, 3 frames and a look-ahead of 2, this is 8 - 20 =
      // -12. The remainder keeps the minus sign, so adding the ring length gives 36.
      int64_t start = (*pass.ring_position - (pass.frames + ring_delay) * in) % ring;
      if (start < 0) start += ring;
      for (int s = 0; s < streams; ++s) {
        const int16_t* rv = pass.ring_values + s * ring;
        const int8_t* rq = pass.ring_exponents + s * ring;
        int64_t pos = start;
        for (int f = 0; f < pass.frames; ++f) {
          const int64_t row = int64_t{s} * pass.frames + f;
          for (int64_t k = 0; k < in; ++k) {
            const int64_t e = row * in + k;
            nn_skip_add(pass.input[e], pass.exponents[e], rv[pos + k], rq[pos + k], &pass.output[e],
                        &pass.exponents[e]);
          }
          pos += in;
          if (pos >= ring) pos = 0;
        }
      }
      // Steps to the next pair's rings. Pairs cannot nest, so their order here matches the order
      // in which LayArena added up their lengths.
      pass.ring_values += streams * ring;
      pass.ring_exponents += streams * ring;
      pass.ring_position += 1;
    }
    if (net->ops[i].run != nullptr) {
      int r = net->ops[i].run(net->instances[i], &c, &pass);
      if (r < 0) return kNnRunFailed;
      // A positive result ends the run without an error; out keeps the null pointers and zero
      // frames set at the start.
      if (r > 0) return kNnOk;
    }
    current = pass.output;
    Advance(&c);
  }
  const int64_t out_dim = nn_model_output_dim(model);
  // The frame count is read from the pass again, so a change made by a layer carries through to
  // the result.
  const int64_t rows = int64_t{pass.frames} * streams;
  OutputFrames(current, pass.exponents, rows, out_dim, b.frame_exponents);
  // The result points into the state block, so the caller must use or copy it before the next run
  // overwrites it.
  out->values = current;
  out->frame_exponents = b.frame_exponents;
  out->frames = pass.frames;
  return kNnOk;
}

int nn_net_reset(nn_net* net) {
  if (net == nullptr) return kNnNullArgument;
  for (int32_t i = 0; i < net->model->layer_count; ++i) {
    // Skip layers have null callbacks, hence the test; affine and subtract layers have ones that
    // do nothing.
    if (net->ops[i].reset != nullptr) net->ops[i].reset(net->instances[i]);
  }
  return kNnOk;
}

int nn_net_delay(const nn_net* net) {
  if (net == nullptr) return 0;
  int total = 0;
  for (int32_t i = 0; i < net->model->layer_count; ++i) {
    // Layers run in series, so their delays add up.
    if (net->ops[i].delay != nullptr) total += net->ops[i].delay(net->instances[i]);
  }
  return total;
}

}  // namespace aec
}  // namespace redezur
