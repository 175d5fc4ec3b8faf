#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BASE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BASE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/matrix_type.h"

namespace deradudo {

class ByteBuffer;

// The working buffers the evaluator keeps for one layer: history rings and
// recurrent state between blocks; the last entry is the layer's output ring.
using xnnBufferList = std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>>;

// What every layer has whatever its input kind, so that one network holds
// float, int16 and uint8 layers. The evaluator reads MatrixType() to know
// which xnnLayerBase a layer is.
class xnnLayerItf {
 public:
  virtual ~xnnLayerItf() = default;
  xnnLayerItf& operator=(const xnnLayerItf&) = delete;

  // File forms; a class without one logs an error and touches no file.
  virtual void WriteLayer(FILE* fp) = 0;
  virtual void ReadLayer(FILE* fp) = 0;
  // The list becomes one new empty float matrix, which is returned.
  virtual xnnFloatRuntimeMatrix* CreateBuffers(xnnBufferList& buffers);
  // Deletes the buffers and empties the list.
  virtual void ReleaseBuffers(xnnBufferList& buffers);
  virtual void ResetState(const xnnBufferList& buffers);
  virtual void CopyState(const xnnBufferList& from, xnnBufferList& to);
  // Frames after the current one that the layer reads (its right context).
  virtual int32_t HistoryFrames() const { return 0; }
  virtual uint64_t InputDim() const = 0;
  virtual uint64_t OutputDim() const = 0;
  virtual int32_t LayerType() const = 0;
  virtual int32_t MatrixType() const { return kXnnMatrixFloat; }
  // Whether the parts the layer was given fit each other (weights, bias,
  // taps, pooling geometry); layers made of dimensions only always fit.
  virtual bool ShapesFit() const { return true; }
  // The base body is per_block_ as one byte; families append theirs.
  virtual void Serialize(ByteBuffer& writer) const;
  // False when the buffer ends before the body does.
  virtual bool Deserialize(ByteBuffer& reader);

  bool PerBlock() const { return per_block_; }
  void SetPerBlock(bool per_block) { per_block_ = per_block; }
  int64_t LookaheadFrames() const { return lookahead_frames_; }
  void SetLookaheadFrames(int64_t frames) { lookahead_frames_ = frames; }

 protected:
  explicit xnnLayerItf(bool per_block) : per_block_(per_block) {}
  // Copying and quantising layer constructors take the source's members.
  xnnLayerItf(const xnnLayerItf&) = default;

  // Run on every block of frames; when clear, once per input over all its
  // columns.
  bool per_block_;
  // Sum of HistoryFrames() of all later layers of the network.
  int64_t lookahead_frames_ = 0;
};

// A layer evaluated on InputMatrix columns into float output columns.
template <class InputMatrix, class OutputMatrix = xnnFloatRuntimeMatrix>
class xnnLayerBase : public xnnLayerItf {
 public:
  using Input = InputMatrix;
  using Output = OutputMatrix;

  // Sizes output itself and writes every column it produces.
  virtual void forwardProp(InputMatrix& input, OutputMatrix& output, xnnBufferList& buffers) = 0;
  // Output rows first_row .. first_row + row_count - 1 only, into a view
  // whose rows are those rows. Layers without this form log an error and
  // leave output untouched.
  virtual void forwardPropRange(InputMatrix& input, OutputMatrix& output, uint64_t first_row,
                                uint64_t row_count);

 protected:
  explicit xnnLayerBase(bool per_block) : xnnLayerItf(per_block) {}
  xnnLayerBase(const xnnLayerBase&) = default;
};

extern template class xnnLayerBase<xnnFloatRuntimeMatrix>;
extern template class xnnLayerBase<xnnFloat16RuntimeMatrix>;
extern template class xnnLayerBase<xnnFloat8RuntimeMatrix>;

using xnnFloatLayer = xnnLayerBase<xnnFloatRuntimeMatrix>;
using xnnInt16Layer = xnnLayerBase<xnnFloat16RuntimeMatrix>;
using xnnUint8Layer = xnnLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BASE_H
