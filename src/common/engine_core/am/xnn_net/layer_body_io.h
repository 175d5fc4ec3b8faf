#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BODY_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BODY_IO_H

#include <cstdint>
#include <vector>

#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {

// Typed fields of layer bodies, little-endian. The readers return false,
// with the value untouched, when the buffer holds too few bytes.
void WriteInt8(ByteBuffer& writer, uint8_t value);
void WriteInt32(ByteBuffer& writer, int32_t value);
void WriteFloat32(ByteBuffer& writer, float value);
void WriteInt64(ByteBuffer& writer, int64_t value);
bool ReadInt8(ByteBuffer& reader, uint8_t* value);
bool ReadInt32(ByteBuffer& reader, int32_t* value);
bool ReadFloat32(ByteBuffer& reader, float* value);
bool ReadInt64(ByteBuffer& reader, int64_t* value);

// A 32-bit count, then the values. A list whose count does not fit 32 bits
// throws std::length_error("Unexpected size of a array to be serialized.")
// and writes nothing.
void WriteInt32Vector(ByteBuffer& writer, const std::vector<int32_t>& values);
// False, with values untouched, for a count the remaining bytes cannot hold.
bool ReadInt32Vector(ByteBuffer& reader, std::vector<int32_t>* values);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_BODY_IO_H
