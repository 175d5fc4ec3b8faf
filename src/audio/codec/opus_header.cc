/*
 * Serialises the identification header into a caller's buffer field by field, little-endian, with
 * the checks made before the first write so that a refusal leaves the buffer untouched.
 */
#include "audio/codec/opus_header.h"

#include <cstring>

namespace redezur {

namespace {

void PutLe16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void PutLe32(unsigned char* p, int v) {
  const unsigned u = static_cast<unsigned>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xFF);
}

}  // namespace

int WriteOpusHead(const OpusHeader& header, unsigned char* buf, int len) {
  const bool extended = header.channel_mapping != 0;
  // Mapping 0 ends after byte 18; other mappings add two stream counts and one map byte per
  // channel, so 2 channels need 23 bytes and 255 need 276.
  const int need = extended ? 21 + header.channels : 19;
  if (buf == nullptr || len < need || header.channels < 1 || header.channels > 255) return 0;
  std::memcpy(buf, "OpusHead", 8);
  buf[8] = 1;
  buf[9] = static_cast<unsigned char>(header.channels);
  PutLe16(buf + 10, header.preskip);
  PutLe32(buf + 12, header.input_sample_rate);
  // A negative gain is stored as its low 16 bits: -256 becomes 00 FF.
  PutLe16(buf + 16, header.gain);
  buf[18] = static_cast<unsigned char>(header.channel_mapping);
  if (!extended) return 19;
  buf[19] = static_cast<unsigned char>(header.nb_streams);
  buf[20] = static_cast<unsigned char>(header.nb_coupled);
  std::memcpy(buf + 21, header.stream_map, static_cast<size_t>(header.channels));
  return need;
}

}  // namespace redezur
