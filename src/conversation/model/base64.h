#ifndef REDEZUR_CONVERSATION_MODEL_BASE64_H
#define REDEZUR_CONVERSATION_MODEL_BASE64_H

#include <cstddef>

namespace redezur {

// State of one streaming Base64 encoding run (standard alphabet, "="
// padding, no line breaks).
struct Base64State {
  int end = 0;              // 0 while encoding
  int pending = 0;          // bytes of the current 3-byte group consumed (0 to 2)
  unsigned char carry = 0;  // their unwritten bits, shifted for the next character
};

// Encodes `len` more bytes into out, continuing the state; returns the
// characters written (at most (len + 2) / 3 * 4).
size_t Base64EncodeUpdate(Base64State* state, const unsigned char* in, size_t len, char* out);

// Writes the last character and the padding of a run; returns the
// characters written (0, 2 or 3).
size_t Base64EncodeFinal(Base64State* state, char* out);

// One whole run over `in`. `flags` selects the codec; 0, the only one
// offered, is the table-driven encoder. Returns the characters written to
// out, which must hold (len + 2) / 3 * 4.
size_t Base64Encode(int flags, const unsigned char* in, size_t len, char* out);

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_MODEL_BASE64_H
