/*
 * Lets the network drive layers of different kinds through one table of function pointers. A
 * layer's bind call fills the table, and the caller hands object back as the first argument of an
 * entry.
 */
#ifndef REDEZUR_AEC_DTD_FLAYER_OPS_H
#define REDEZUR_AEC_DTD_FLAYER_OPS_H

#include <cstdint>

#include "aec/dtd/flayer_rows.h"

namespace redezur {
namespace aec {

// These numbers are read from model records as the layer type, so renumbering would make existing
// models build other layers.
enum FlLayerType : int32_t {
  kFlDense = 1,
  kFlGru = 2,
  kFlAttention = 3,
  kFlFsmn = 4,
  kFlSequentialFsmn = 5,
  kFlFsmnSele = 6,
  kFlDfsmn = 8,
  kFlMaxPooling = 9,
};

// The operation table of one layer; every entry takes the layer record.
struct flayer_ops {
  void* object;
  void (*free)(void* layer);
  int32_t (*type)(const void* layer);
  int32_t (*numins)(const void* layer);
  int32_t (*numouts)(const void* layer);
  int32_t (*dimin)(const void* layer);
  int32_t (*dimout)(const void* layer);
  int32_t (*latency)(const void* layer);
  int32_t (*numparams)(const void* layer);
  float* (*getparams)(const void* layer);
  void (*setparams)(void* layer, float* params);
  void (*forward)(void* layer, const fl_matrix* in, fl_matrix* out);
  void (*print)(const void* layer);
  void (*reset)(void* layer);
};

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_OPS_H
