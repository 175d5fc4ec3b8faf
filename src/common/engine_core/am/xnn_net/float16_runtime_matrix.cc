/*
 * Stores and restores the int16 codes with their largest magnitude and scale; the maximum code is
 * not written, so a reader keeps its own.
 */
#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"

#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {

void xnnFloat16RuntimeMatrix::Serialize(ByteBuffer& writer) const {
  SerializeColumns(writer);
  writer.Append(max_abs_);
  writer.Append(scale_);
}

bool xnnFloat16RuntimeMatrix::Deserialize(ByteBuffer& reader) {
  if (!DeserializeColumns(reader, 2 * sizeof(float))) return false;
  reader.Read(&max_abs_);
  reader.Read(&scale_);
  return true;
}

}  // namespace deradudo
