/*
 * Tests a loaded network for layers that chain together and for widths plausible for the amount of
 * data read. A loader measures its streams before reading and passes the total as the budget; the
 * layers are then tested in order, and the first misfit is logged and ends the check.
 */
#include "common/engine_core/am/xnn_net/network_shape_check.h"

#include <limits>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net";
}  // namespace

uint64_t xnnStreamBytesLeft(std::istream& is) {
  constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
  if (!is) return kUnknown;
  const std::streampos at = is.tellg();
  // A stream that cannot seek reports -1. The unknown value then switches the width test off,
  // since no width exceeds it.
  if (at < 0) return kUnknown;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  is.seekg(at);
  // A failed stream ignores further seeks, so its state is cleared before the position is
  // restored.
  if (end < at || !is) {
    is.clear();
    is.seekg(at);
    return kUnknown;
  }
  return static_cast<uint64_t>(end - at);
}

bool xnnCheckNetworkShapes(const xnnNetwork& net, uint64_t byte_budget, const char* function) {
  for (size_t i = 0; i < net.Size(); ++i) {
    const xnnLayerItf* layer = net.Layer(i);
    const uint64_t in = layer->InputDim();
    const uint64_t out = layer->OutputDim();
    if (in == 0 || out == 0 || !layer->ShapesFit()) {
      DERADUDO_LOG_AT("Error", function, kSource)
          << "layer " << i << " of type " << layer->LayerType() << " has malformed shapes " << in
          << " x " << out;
      return false;
    }
    if (in > byte_budget || out > byte_budget) {
      DERADUDO_LOG_AT("Error", function, kSource)
          << "layer " << i << " of type " << layer->LayerType() << " is " << in << " x " << out
          << " wide but the model holds " << byte_budget << " bytes";
      return false;
    }
    // Layer 0 has no predecessor to match. Later on, a layer taking 400 inputs after one giving
    // 440 is refused.
    if (i > 0 && in != net.Layer(i - 1)->OutputDim()) {
      DERADUDO_LOG_AT("Error", function, kSource)
          << "layer " << i << " of type " << layer->LayerType() << " takes " << in
          << " inputs but layer " << i - 1 << " gives " << net.Layer(i - 1)->OutputDim();
      return false;
    }
  }
  return true;
}

}  // namespace deradudo
