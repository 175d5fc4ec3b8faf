/*
 * Provides the default behaviour of layers: a single empty output buffer, no state to reset or
 * copy, and a stored body of one byte for per_block_. A layer with more buffers, state or fields
 * has to override the matching methods together, since Serialize and Deserialize must agree on the
 * bytes.
 */
#include "common/engine_core/am/xnn_net/layer_base.h"

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/base/byte_buffer.h"
#include "runtime/log/log_message.h"

namespace deradudo {

xnnFloatRuntimeMatrix* xnnLayerItf::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  // The list keeps ownership, so the pointer dies when the buffers are released or created again.
  return buffers.front().get();
}

void xnnLayerItf::ReleaseBuffers(xnnBufferList& buffers) { buffers.clear(); }

void xnnLayerItf::ResetState(const xnnBufferList& /*buffers*/) {}

void xnnLayerItf::CopyState(const xnnBufferList& /*from*/, xnnBufferList& /*to*/) {}

void xnnLayerItf::Serialize(ByteBuffer& writer) const { WriteInt8(writer, per_block_ ? 1 : 0); }

bool xnnLayerItf::Deserialize(ByteBuffer& reader) {
  uint8_t flag = 0;
  // A short buffer leaves per_block_ as it was.
  if (!ReadInt8(reader, &flag)) return false;
  per_block_ = flag != 0;
  return true;
}

template <class InputMatrix, class OutputMatrix>
void xnnLayerBase<InputMatrix, OutputMatrix>::forwardPropRange(InputMatrix& /*input*/,
                                                               OutputMatrix& /*output*/,
                                                               uint64_t /*first_row*/,
                                                               uint64_t /*row_count*/) {
  redezur::LogMessage("Error", "forwardPropRange", "common/engine_core/am/xnn_net/layer_base",
                      __LINE__)
          .stream()
      << "not implemented yet for this type of layer";
}

// These match the extern declarations in the header; another input matrix type needs both.
template class xnnLayerBase<xnnFloatRuntimeMatrix>;
template class xnnLayerBase<xnnFloat16RuntimeMatrix>;
template class xnnLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
