/*
 * Turns an array of model floats into a chain of layers and runs them in order. The array holds a
 * header, one fixed-size record per layer and then the weights. The build first checks that the
 * array is long enough for what the records ask for, then creates the layers, checks that their
 * shapes fit, allocates the matrices between them and last binds the weights in place. Forward
 * lends the caller's input and output to the end slots, and each layer writes the matrix the next
 * one reads. After creation, layers are reached through their operation tables.
 */
#include "aec/dtd/flnet.h"

#include <cmath>
#include <cstdlib>

#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"

namespace redezur {
namespace aec {
namespace {

// Model values are counts written as floats; out-of-range or NaN values
// must not reach an int conversion.
int32_t ToInt(float v) {
  // NaN fails both comparisons below, so it needs its own test.
  if (std::isnan(v)) return 0;
  // The largest float below 2^31 is 2147483520, so anything from there up is capped; 7.9 becomes
  // 7.
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Sizes a model may ask for; the detector's networks are a few hundred wide.
constexpr int32_t kMaxDim = 1 << 14;
constexpr int32_t kMaxChannels = 64;
constexpr int32_t kMaxLayers = 256;
constexpr int32_t kMaxAttentionWindow = 4096;

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Same rounding as fl_padded, but in 64 bits because the results go into large products: 5 gives
// 8.
int64_t Pad(int64_t n) { return n > 0 ? 4 * ((n + 3) / 4) : 0; }

// Parameter floats a layer record asks for, known before the layer is made,
// so a short model cannot make the builder allocate for layers it lacks.
// Every memory a layer owns grows with its parameters, except the attention
// rings (bounded separately).
int64_t RecordParams(const int32_t* v) {
  // Clamped so the products stay far inside 64 bits; anything that large
  // is refused by the range checks anyway.
  auto at = [v](int i) {
    return static_cast<int64_t>(v[i] < 0 ? 0 : (v[i] > (1 << 16) ? (1 << 16) : v[i]));
  };
  // The rounded dimension is the length of a stored row, so a dense layer from 3 to 5 with bias
  // needs 5 * 4 + 8 = 28 floats. A new layer type with weights needs its formula here, or its
  // record counts as 0 in the early check; the total is tested again after creation.
  switch (v[0]) {
    case kFlDense: return at(3) * Pad(at(2)) + (v[4] != 0 ? Pad(at(3)) : 0);
    // Three input matrices, three recurrent ones and six bias vectors.
    case kFlGru: return 3 * at(3) * Pad(at(2)) + 3 * at(3) * Pad(at(3)) + 6 * Pad(at(3));
    case kFlAttention: return at(4) * Pad(at(3)) + 2 * Pad(at(4));
    case kFlFsmn: return (at(3) + at(4)) * Pad(at(2));
    case kFlSequentialFsmn:
      return at(6) *
             (at(3) * Pad(at(2)) + (at(4) + at(5)) * Pad(at(3)) + at(2) * Pad(at(3)) + Pad(at(2)));
    case kFlFsmnSele:
      return at(4) * Pad(at(3)) + Pad(at(4)) + at(5) * Pad(at(4)) + (at(6) + at(7)) * Pad(at(5)) +
             at(4) * Pad(at(5)) + Pad(at(4));
    case kFlDfsmn: {
      int64_t n = 0;
      // Only the first stack reads the layer's input width; later ones read the previous stack's
      // output width.
      for (int64_t s = 0; s < at(7); ++s) {
        const int64_t in = s == 0 ? at(2) : at(4);
        n += at(3) * Pad(in) + Pad(at(3)) + at(4) * Pad(at(3)) + (at(5) + at(6)) * Pad(at(4));
      }
      return n;
    }
    default: return 0;
  }
}

int CreateLayer(const float* rec, int32_t channels, int32_t outputs, flayer_ops* ops) {
  int32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = ToInt(rec[i]);
  const int32_t type = v[0];
  // A record without a channel count takes the network's.
  const int32_t chs = v[1] < 1 ? channels : v[1];
  if (!InRange(chs, 1, kMaxChannels)) return kFlInvalid;
  switch (type) {
    case kFlDense: {
      if (!InRange(v[2], 1, kMaxDim) || !InRange(v[3], 1, kMaxDim)) return kFlInvalid;
      fl_dense* d = nullptr;
      int rc = dense_create(chs, v[2], v[3], v[4], v[5], &d);
      if (rc == kFlOk) dense_bind_ops(d, ops);
      return rc;
    }
    case kFlGru: {
      if (!InRange(v[2], 1, kMaxDim) || !InRange(v[3], 1, kMaxDim)) return kFlInvalid;
      fl_gru* g = nullptr;
      int rc = gru_create(chs, v[2], v[3], v[4], &g);
      if (rc == kFlOk) gru_bind_ops(g, ops);
      return rc;
    }
    case kFlFsmn: {
      if (!InRange(v[2], 1, kMaxDim) || !InRange(v[3], 1, kMaxDim) || !InRange(v[4], 0, kMaxDim)) {
        return kFlInvalid;
      }
      fl_fsmn* f = nullptr;
      int rc = fsmn_create(chs, v[2], v[3], v[4], v[5], v[6], &f);
      if (rc == kFlOk) fsmn_bind_ops(f, ops);
      return rc;
    }
    case kFlDfsmn: {
      // Index 6 is rorder, which may be 0; index 7 counts stacks and has the layer limit.
      for (int i = 2; i <= 7; ++i) {
        if (!InRange(v[i], i == 6 ? 0 : 1, i == 7 ? kMaxLayers : kMaxDim)) return kFlInvalid;
      }
      fl_dfsmn* d = nullptr;
      int rc = dfsmn_create(chs, v[2], v[3], v[4], v[5], v[6], v[7], &d);
      if (rc == kFlOk) dfsmn_bind_ops(d, ops);
      return rc;
    }
    case kFlAttention: {
      // Zero or less takes the network's output count. The window limit is divided by the input
      // rows, so 8 rows allow at most 512.
      const int32_t outs = v[2] < 1 ? outputs : v[2];
      if (!InRange(outs, 1, kMaxChannels) || !InRange(v[3], 1, kMaxDim) ||
          !InRange(v[4], 1, kMaxDim) || !InRange(v[5], 1, kMaxAttentionWindow / chs)) {
        return kFlInvalid;
      }
      fl_attention* a = nullptr;
      int rc = attention_create(chs, outs, v[3], v[4], v[5], &a);
      if (rc == kFlOk) attention_bind_ops(a, ops);
      return rc;
    }
    case kFlSequentialFsmn: {
      // v[7], the fusion stack, is not range-checked because any value has a meaning: outside the
      // stacks it turns fusion off.
      for (int i = 2; i <= 6; ++i) {
        if (!InRange(v[i], i == 5 ? 0 : 1, i == 6 ? kMaxLayers : kMaxDim)) return kFlInvalid;
      }
      fl_seqfsmn* s = nullptr;
      int rc = seqfsmn_create(chs, v[2], v[3], v[4], v[5], v[6], v[7], &s);
      if (rc == kFlOk) seqfsmn_bind_ops(s, ops);
      return rc;
    }
    case kFlFsmnSele: {
      // Falls back to the network's channel count, unlike the attention layer, which takes its
      // output count.
      const int32_t outs = v[2] < 1 ? channels : v[2];
      if (!InRange(outs, 1, kMaxChannels)) return kFlInvalid;
      for (int i = 3; i <= 7; ++i) {
        if (!InRange(v[i], i == 7 ? 0 : 1, kMaxDim)) return kFlInvalid;
      }
      fl_fsmnsele* s = nullptr;
      int rc = fsmnsele_create(chs, outs, v[3], v[4], v[5], v[6], v[7], &s);
      if (rc == kFlOk) fsmnsele_bind_ops(s, ops);
      return rc;
    }
    case kFlMaxPooling: {
      if (!InRange(v[2], 1, kMaxDim)) return kFlInvalid;
      fl_maxpooling* p = nullptr;
      int rc = maxpooling_create(chs, v[2], &p);
      if (rc == kFlOk) maxpooling_bind_ops(p, ops);
      return rc;
    }
    default: return kFlInvalid;
  }
}

}  // namespace

int flnet_build(int32_t default_channels, int32_t default_outputs, float* values, int64_t count,
                flnet** out) {
  if (values == nullptr || out == nullptr || count < kFlnetHeaderValues) return kFlInvalid;
  const int32_t n = ToInt(values[4]);
  if (n < 1 || n > kMaxLayers || count < kFlnetHeaderValues + int64_t{kFlnetRecordValues} * n) {
    return kFlInvalid;
  }
  auto* net = static_cast<flnet*>(std::calloc(1, sizeof(flnet)));
  if (net == nullptr) return kFlNoMemory;
  net->channels = ToInt(values[0]) >= 1 ? ToInt(values[0]) : default_channels;
  net->outputs = ToInt(values[1]) >= 1 ? ToInt(values[1]) : default_outputs;
  net->input_dim = ToInt(values[2]);
  net->output_dim = ToInt(values[3]);
  net->slots = static_cast<flnet_slot*>(std::calloc(static_cast<size_t>(n), sizeof(flnet_slot)));
  if (net->slots == nullptr) {
    std::free(net);
    return kFlNoMemory;
  }
  int rc = kFlOk;
  // Starts after header and records: one layer needing 28 floats makes 10 + 10 + 28 = 48, and a
  // count of 47 is refused before creation.
  int64_t announced = kFlnetHeaderValues + int64_t{kFlnetRecordValues} * n;
  for (int32_t k = 0; k < n && rc == kFlOk; ++k) {
    int32_t rec[8];
    for (int i = 0; i < 8; ++i)
      rec[i] = ToInt(values[kFlnetHeaderValues + kFlnetRecordValues * k + i]);
    announced += RecordParams(rec);
    if (announced > count) rc = kFlInvalid;
  }
  for (int32_t k = 0; k < n && rc == kFlOk; ++k) {
    rc = CreateLayer(values + kFlnetHeaderValues + kFlnetRecordValues * k, net->channels,
                     net->outputs, &net->slots[k].ops);
    // Counts finished layers only, so that a failed build frees just the slots whose tables are
    // filled.
    if (rc == kFlOk) net->layer_count = k + 1;
  }
  // Shapes must chain: the network input, each layer's output into the
  // next layer's input, the last layer's width to the declared output.
  for (int32_t k = 0; rc == kFlOk && k < n; ++k) {
    const flayer_ops& o = net->slots[k].ops;
    const int32_t want_rows =
        k == 0 ? net->channels : net->slots[k - 1].ops.numouts(net->slots[k - 1].ops.object);
    const int32_t want_dim =
        k == 0 ? net->input_dim : net->slots[k - 1].ops.dimout(net->slots[k - 1].ops.object);
    if (o.numins(o.object) != want_rows || o.dimin(o.object) != want_dim) rc = kFlInvalid;
  }
  if (rc == kFlOk) {
    const flayer_ops& last = net->slots[n - 1].ops;
    if (last.dimout(last.object) != net->output_dim) rc = kFlInvalid;
  }
  // Counted again from the layers themselves, because the binding below steps by these numbers.
  int64_t total = kFlnetHeaderValues + int64_t{kFlnetRecordValues} * n;
  for (int32_t k = 0; rc == kFlOk && k < n; ++k) {
    total += net->slots[k].ops.numparams(net->slots[k].ops.object);
  }
  if (rc == kFlOk && total > count) rc = kFlInvalid;
  // The last slot gets no matrix; its output is the caller's and is set by flnet_forward.
  for (int32_t k = 0; rc == kFlOk && k + 1 < n; ++k) {
    const flayer_ops& o = net->slots[k].ops;
    net->slots[k].output = static_cast<fl_matrix*>(std::calloc(1, sizeof(fl_matrix)));
    if (net->slots[k].output == nullptr || fl_matrix_create(o.numouts(o.object), o.dimout(o.object),
                                                            false, net->slots[k].output) != kFlOk) {
      rc = kFlNoMemory;
    }
  }
  if (rc != kFlOk) {
    flnet_free(net);
    return rc;
  }
  // Weights start behind the last record and lie in layer order, which is why the binding steps by
  // numparams.
  float* p = values + kFlnetHeaderValues + kFlnetRecordValues * n;
  for (int32_t k = 0; k < n; ++k) {
    flayer_ops& o = net->slots[k].ops;
    o.setparams(o.object, p);
    p += o.numparams(o.object);
    if (k > 0) net->slots[k].input = net->slots[k - 1].output;
  }
  *out = net;
  return kFlOk;
}

void flnet_forward(flnet* net, const fl_matrix* input, fl_matrix* output) {
  // With a single layer both land in slot 0. Inner slots keep the links made at build time.
  net->slots[0].input = input;
  net->slots[net->layer_count - 1].output = output;
  for (int32_t k = 0; k < net->layer_count; ++k) {
    flnet_slot& s = net->slots[k];
    s.ops.forward(s.ops.object, s.input, s.output);
  }
}

// Header and records are included, so this is the array length the model needs, not the weights
// alone.
int64_t flnet_param_count(const flnet* net) {
  int64_t total = kFlnetHeaderValues + int64_t{kFlnetRecordValues} * net->layer_count;
  for (int32_t k = 0; k < net->layer_count; ++k) {
    total += net->slots[k].ops.numparams(net->slots[k].ops.object);
  }
  return total;
}

int32_t flnet_input_dim(const flnet* net) { return net->input_dim; }
int32_t flnet_output_dim(const flnet* net) { return net->output_dim; }

void flnet_reset(flnet* net) {
  for (int32_t k = 0; k < net->layer_count; ++k) net->slots[k].ops.reset(net->slots[k].ops.object);
}

void flnet_free(flnet* net) {
  if (net == nullptr) return;
  for (int32_t k = 0; k < net->layer_count; ++k) {
    flnet_slot& s = net->slots[k];
    s.ops.free(s.ops.object);
    // The final slot is skipped because its output belongs to the caller. When creation stopped
    // early the count is lower, but no matrices exist yet.
    if (k + 1 < net->layer_count && s.output != nullptr) {
      fl_matrix_free(s.output);
      std::free(s.output);
    }
  }
  std::free(net->slots);
  std::free(net);
}

}  // namespace aec
}  // namespace redezur
