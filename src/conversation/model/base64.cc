/*
 * Encodes bytes as Base64 in one go or in pieces. An update first completes the group left by the
 * previous call, then takes six bytes at a time, and stores any leftover bits in the state. The
 * final call must come last, as it writes those bits and the padding.
 */
#include "conversation/model/base64.h"

namespace redezur {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The mask drops higher bits, so callers can pass a shifted group without trimming it.
inline char Char(unsigned v) { return kAlphabet[v & 0x3F]; }

// Six bytes to eight characters.
inline void EncodeSix(const unsigned char* in, char* out) {
  for (int g = 0; g < 2; ++g) {
    const unsigned v = (static_cast<unsigned>(in[0]) << 16) | (static_cast<unsigned>(in[1]) << 8) |
                       static_cast<unsigned>(in[2]);
    out[0] = Char(v >> 18);
    out[1] = Char(v >> 12);
    out[2] = Char(v >> 6);
    out[3] = Char(v);
    in += 3;
    out += 4;
  }
}

}  // namespace

size_t Base64EncodeUpdate(Base64State* state, const unsigned char* in, size_t len, char* out) {
  char* o = out;
  size_t i = 0;
  // Finish a group left open by the previous call.
  if (state->pending == 1 && i < len) {
    const unsigned char b = in[i++];
    *o++ = Char(state->carry | (b >> 4));
    state->carry = static_cast<unsigned char>((b & 0x0F) << 2);
    state->pending = 2;
  }
  if (state->pending == 2 && i < len) {
    const unsigned char b = in[i++];
    *o++ = Char(state->carry | (b >> 6));
    *o++ = Char(b);
    state->carry = 0;
    state->pending = 0;
  }
  // A group still open here means the input ran out, so the loops below have nothing to do.
  if (state->pending == 0) {
    // Each round takes six bytes but needs eight left, so an input of 8 leaves 2 for the loop
    // below.
    while (len - i >= 8) {
      EncodeSix(in + i, o);
      i += 6;
      o += 8;
    }
  }
  for (; i < len; ++i) {
    const unsigned char b = in[i];
    switch (state->pending) {
      case 0:
        *o++ = Char(b >> 2);
        // For the single byte 0x4D the character is T and the carry is 0x10, which the final call
        // writes as Q, giving TQ==.
        state->carry = static_cast<unsigned char>((b & 0x03) << 4);
        state->pending = 1;
        break;
      case 1:
        *o++ = Char(state->carry | (b >> 4));
        state->carry = static_cast<unsigned char>((b & 0x0F) << 2);
        state->pending = 2;
        break;
      default:
        *o++ = Char(state->carry | (b >> 6));
        *o++ = Char(b);
        state->carry = 0;
        state->pending = 0;
        break;
    }
  }
  return static_cast<size_t>(o - out);
}

size_t Base64EncodeFinal(Base64State* state, char* out) {
  size_t n = 0;
  if (state->pending == 1) {
    out[n++] = Char(state->carry);
    out[n++] = '=';
    out[n++] = '=';
  } else if (state->pending == 2) {
    out[n++] = Char(state->carry);
    out[n++] = '=';
  }
  state->pending = 0;
  state->carry = 0;
  state->end = 1;
  return n;
}

size_t Base64Encode(int flags, const unsigned char* in, size_t len, char* out) {
  // An unsupported flag writes nothing and returns 0, the same value as for empty input.
  if (flags != 0) return 0;
  Base64State state;
  size_t n = Base64EncodeUpdate(&state, in, len, out);
  n += Base64EncodeFinal(&state, out + n);
  return n;
}

}  // namespace redezur
