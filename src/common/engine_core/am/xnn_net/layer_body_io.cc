/*
 * Writes and reads the fields of layer bodies through ByteBuffer, with each reader taking the same
 * type as its writer. Lists carry a uint32_t count ahead of their values.
 */
#include "common/engine_core/am/xnn_net/layer_body_io.h"

#include <cstring>
#include <stdexcept>

namespace deradudo {

void WriteInt8(ByteBuffer& writer, uint8_t value) { writer.Append(value); }
void WriteInt32(ByteBuffer& writer, int32_t value) { writer.Append(value); }
void WriteFloat32(ByteBuffer& writer, float value) { writer.Append(value); }
void WriteInt64(ByteBuffer& writer, int64_t value) { writer.Append(value); }
bool ReadInt8(ByteBuffer& reader, uint8_t* value) { return reader.Read(value); }
bool ReadInt32(ByteBuffer& reader, int32_t* value) { return reader.Read(value); }
bool ReadFloat32(ByteBuffer& reader, float* value) { return reader.Read(value); }
bool ReadInt64(ByteBuffer& reader, int64_t* value) { return reader.Read(value); }

void WriteInt32Vector(ByteBuffer& writer, const std::vector<int32_t>& values) {
  if (values.size() > UINT32_MAX) {
    throw std::length_error("Unexpected size of a array to be serialized.");
  }
  writer.Append(static_cast<uint32_t>(values.size()));
  if (!values.empty()) writer.Append(values.data(), values.size() * sizeof(int32_t));
}

bool ReadInt32Vector(ByteBuffer& reader, std::vector<int32_t>* values) {
  uint32_t count = 0;
  if (reader.Remaining() < sizeof(count)) return false;
  // Looked at before it is taken, so a refused list leaves the position.
  std::memcpy(&count, reader.data() + reader.position(), sizeof(count));
  // Checked before allocating, so a huge count reserves no memory. Dividing the bytes left avoids
  // overflow in count times four: a count of 3 with 11 bytes behind it is refused, since 11 / 4 =
  // 2.
  if ((reader.Remaining() - sizeof(count)) / sizeof(int32_t) < count) return false;
  reader.Read(&count);
  std::vector<int32_t> read(count);
  if (count != 0) reader.Read(read.data(), count * sizeof(int32_t));
  // Swapping last replaces the old contents only once the whole list has been read.
  values->swap(read);
  return true;
}

}  // namespace deradudo
