#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_WRITER_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_WRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/websocket/ws_frame_header.h"

namespace convtrans {

// Largest client frame header: 2 + 8 length bytes + 4 key bytes.
constexpr size_t kMaxWsHeaderSize = 14;

// Writes a masked client frame header into out (at least kMaxWsHeaderSize
// bytes); returns its size.
size_t EncodeWsHeader(int opcode, FrameFragment kind, uint64_t payload_length, const uint8_t key[4],
                      uint8_t* out);

// dst[i] = src[i] ^ key[i % 4], a machine word at a time.
void MaskCopy(const uint8_t* src, uint8_t* dst, size_t n, const uint8_t key[4]);

// Builds header and masked payload into *out (reusing its capacity).
void BuildMaskedFrame(int opcode, FrameFragment kind, const uint8_t* payload, size_t length,
                      const uint8_t key[4], std::vector<uint8_t>* out);

// A fresh 4-byte masking key from OpenSSL's CSPRNG, drawn from a small
// per-thread pool so most frames cost no RAND_bytes call.
void NextMaskingKey(uint8_t key[4]);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WS_FRAME_WRITER_H
