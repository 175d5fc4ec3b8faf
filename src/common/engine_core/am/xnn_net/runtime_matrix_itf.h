#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H

namespace deradudo {

class ByteBuffer;

// What every runtime matrix offers whatever its element type: its body in a
// stored network (little-endian int32 rows and columns, then the elements).
class xnnRuntimeMatrixItf {
 public:
  virtual ~xnnRuntimeMatrixItf() = default;
  // Appends the matrix body.
  virtual void Serialize(ByteBuffer& writer) const = 0;
  // Reads a body at the reader's position. False, with the matrix and the
  // position unchanged, when the buffer holds less than the body it
  // announces.
  virtual bool Deserialize(ByteBuffer& reader) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H
