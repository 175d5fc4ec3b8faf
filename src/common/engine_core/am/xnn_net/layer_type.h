#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_TYPE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_TYPE_H

#include <cstdint>

namespace deradudo {

// Layer type ids: what LayerType() answers and the tag of a layer in a
// stored network.
enum xnnLayerType : int32_t {
  kXnnNormalizationLayer = 0,
  kXnnLinearLayer = 1,
  kXnnSigmoidLayer = 2,
  kXnnReLULayer = 3,
  kXnnLogSoftmaxLayer = 4,
  kXnnPnormLayer = 5,
  kXnnNormLayer = 6,
  kXnnEmbeddingLayer = 7,
  kXnnBLSTMLayer = 8,
  kXnnProjectedBLSTMLayer = 9,
  kXnnLSTMLayer = 10,
  kXnnSoftmaxLayer = 11,
  kXnnBlockSoftmaxLayer = 12,
  kXnnConvolutionalLayer = 13,
  kXnnMaxpoolingLayer = 14,
  kXnnRescaleLayer = 15,
  kXnnAddShiftLayer = 16,
  kXnnPureReLULayer = 17,
  kXnnMultiConvolutional1DLayer = 18,
  kXnnCFSMNLayer = 19,
  kXnnDeepCFSMNLayer = 20,
  kXnnLmRecurrentInputLayer = 21,
  kXnnLmAffineExpOutputLayer = 22,
};

// The recurrent and memory layers: those that keep state between blocks.
inline bool IsRecurrentOrMemoryLayer(int32_t type) {
  return type == kXnnBLSTMLayer || type == kXnnProjectedBLSTMLayer || type == kXnnLSTMLayer ||
         type == kXnnCFSMNLayer || type == kXnnDeepCFSMNLayer;
}

// The streaming layers that take the scorer's two batch sizes.
inline bool IsBatchSizedLayer(int32_t type) {
  return type == kXnnBLSTMLayer || type == kXnnProjectedBLSTMLayer || type == kXnnCFSMNLayer ||
         type == kXnnDeepCFSMNLayer;
}

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_TYPE_H
