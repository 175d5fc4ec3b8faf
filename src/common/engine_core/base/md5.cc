/*
 * Computes an MD5 digest over data that may arrive in pieces of any size. Update gathers bytes
 * into 64-byte blocks and Block folds each one into the four state words. FinalHex sends the
 * padding and the length through Update as well, then prints the state, so it must come after the
 * last piece of data.
 */
#include "common/engine_core/base/md5.h"

#include <cstdio>
#include <cstring>

namespace deradudo {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The amount must lie between 1 and 31, as a shift by 32 is undefined; the entries of kShift run
// from 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

void Md5::Block(const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are built low byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 16 |
           static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits the 16 words in another order: step 16 takes word 1, step 17 word 6,
      // step 32 word 5.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d is kept because d is overwritten before a receives it. The update of b must come
    // before a changes, since it still needs the old a.
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += n;
  // Between calls buffered_ stays below 64. With 60 bytes waiting and 10 arriving, 4 complete the
  // block and the other 6 are buffered at the end.
  if (buffered_ > 0) {
    const size_t take = n < 64 - buffered_ ? n : 64 - buffered_;
    memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < 64) {
      return;
    }
    Block(buffer_);
    buffered_ = 0;
  }
  for (; n >= 64; n -= 64, p += 64) {
    Block(p);
  }
  if (n > 0) {
    memcpy(buffer_, p, n);
    buffered_ = n;
  }
}

std::string Md5::FinalHex() {
  // Taken before padding, because Update adds the padding to length_ too.
  const uint64_t bits = length_ * 8;
  static const uint8_t kPad[64] = {0x80};
  // Brings the buffer to 56 bytes, leaving 8 for the length: 3 waiting bytes need 53, 56 need 64.
  // The result is 1 to 64, so the 0x80 byte is always sent and kPad is long enough.
  const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  Update(kPad, pad);
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) {
    tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  Update(tail, 8);
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    snprintf(hex + 2 * i, 3, "%02x",
             static_cast<unsigned>((state_[i / 4] >> (8 * (i % 4))) & 0xff));
  }
  return std::string(hex, 32);
}

std::string Md5::Hex(const void* data, size_t n) {
  Md5 md5;
  md5.Update(data, n);
  return md5.FinalHex();
}

}  // namespace deradudo
