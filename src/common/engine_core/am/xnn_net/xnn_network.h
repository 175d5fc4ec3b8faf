#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_H

#include <cstddef>
#include <memory>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {

// The layers of a network in evaluation order, layer 0 taking the features.
// Loaders build it; after loading only the layers' configuration changes.
class xnnNetwork {
 public:
  xnnNetwork() = default;
  xnnNetwork(const xnnNetwork&) = delete;
  xnnNetwork& operator=(const xnnNetwork&) = delete;
  ~xnnNetwork() { Destroy(); }

  void Append(std::unique_ptr<xnnLayerItf> layer) { layers_.push_back(std::move(layer)); }
  // Puts layer in the last place and deletes the one that was there.
  void ReplaceLast(std::unique_ptr<xnnLayerItf> layer) { layers_.back() = std::move(layer); }
  // Deletes every layer and empties the list.
  void Destroy() { layers_.clear(); }

  size_t Size() const { return layers_.size(); }
  bool Empty() const { return layers_.empty(); }
  xnnLayerItf* Layer(size_t i) { return layers_[i].get(); }
  const xnnLayerItf* Layer(size_t i) const { return layers_[i].get(); }

  // The layer as the kind its MatrixType() names, or null when it is not.
  static xnnFloatLayer* AsFloatLayer(xnnLayerItf* layer) {
    return dynamic_cast<xnnFloatLayer*>(layer);
  }
  static xnnInt16Layer* AsInt16Layer(xnnLayerItf* layer) {
    return dynamic_cast<xnnInt16Layer*>(layer);
  }
  static xnnUint8Layer* AsUint8Layer(xnnLayerItf* layer) {
    return dynamic_cast<xnnUint8Layer*>(layer);
  }

 private:
  std::vector<std::unique_ptr<xnnLayerItf>> layers_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_XNN_NETWORK_H
