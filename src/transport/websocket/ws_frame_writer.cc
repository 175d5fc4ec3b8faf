/*
 * Builds masked client frames in memory; sending them is left to the caller. BuildMaskedFrame
 * encodes the header into a stack buffer, sizes the output once, then copies and masks the payload
 * in a single pass. The key comes in as an argument, and NextMaskingKey supplies fresh ones from a
 * per-thread pool that needs no lock.
 */
#include "transport/websocket/ws_frame_writer.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace convtrans {

// A whole text frame of 300 bytes starts 0x81 0xfe 0x01 0x2c: FIN with opcode 1, mask bit with
// code 126, then 300 in network order. With the key that makes 8 bytes.
size_t EncodeWsHeader(int opcode, FrameFragment kind, uint64_t payload_length, const uint8_t key[4],
                      uint8_t* out) {
  bool fin = kind == kFrameWhole || kind == kFrameLast;
  // Later fragments carry the continuation opcode; the first one alone names the message type.
  int op = (kind == kFrameWhole || kind == kFrameFirst) ? opcode : kWsOpContinuation;
  out[0] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (op & 0x0f));
  size_t pos = 2;
  if (payload_length <= 125) {
    out[1] = static_cast<uint8_t>(0x80 | payload_length);
  } else if (payload_length <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<uint8_t>(payload_length >> 8);
    out[3] = static_cast<uint8_t>(payload_length);
    pos = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) {
      out[2 + i] = static_cast<uint8_t>(payload_length >> (8 * (7 - i)));
    }
    pos = 10;
  }
  std::memcpy(out + pos, key, 4);
  return pos + 4;
}

// Works in place when src equals dst, because each block is loaded before it is stored. For 45
// bytes the loops take 32, then 8, then 5 single bytes.
void MaskCopy(const uint8_t* src, uint8_t* dst, size_t n, const uint8_t key[4]) {
  // The key repeats every 4 bytes, so an 8-byte word sees it twice over and
  // stays in phase from word to word.
  uint64_t key64;
  std::memcpy(&key64, key, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&key64) + 4, key, 4);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, src + i, 32);
    w[0] ^= key64;
    w[1] ^= key64;
    w[2] ^= key64;
    w[3] ^= key64;
    std::memcpy(dst + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= key64;
    std::memcpy(dst + i, &w, 8);
  }
  // i is a multiple of 8 on entry, so i & 3 starts at key byte 0.
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// payload must not point into *out, since the resize may move or overwrite that memory.
void BuildMaskedFrame(int opcode, FrameFragment kind, const uint8_t* payload, size_t length,
                      const uint8_t key[4], std::vector<uint8_t>* out) {
  uint8_t header[kMaxWsHeaderSize];
  size_t header_size = EncodeWsHeader(opcode, kind, length, key, header);
  out->resize(header_size + length);
  std::memcpy(out->data(), header, header_size);
  if (length > 0) MaskCopy(payload, out->data() + header_size, length, key);
}

namespace {

struct MaskKeyPool {
  static constexpr size_t kBytes = 1024;
  uint8_t bytes[kBytes];
  // Starting at the end marks the pool as empty, so the first key triggers a refill; one refill
  // serves 1024 / 4 = 256 keys.
  size_t pos = kBytes;

  void Refill() {
    if (RAND_bytes(bytes, static_cast<int>(kBytes)) != 1) {
      // The CSPRNG is not available: fall back to the OS source rather
      // than send predictable keys.
      std::random_device device;
      for (size_t i = 0; i < kBytes; i += 4) {
        uint32_t v = device();
        std::memcpy(bytes + i, &v, 4);
      }
    }
    pos = 0;
  }
};

}  // namespace

void NextMaskingKey(uint8_t key[4]) {
  thread_local MaskKeyPool pool;
  if (pool.pos + 4 > MaskKeyPool::kBytes) pool.Refill();
  std::memcpy(key, pool.bytes + pool.pos, 4);
  pool.pos += 4;
}

}  // namespace convtrans
