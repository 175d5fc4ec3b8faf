#ifndef REDEZUR_TRANSPORT_WEBSOCKET_WS_BYTE_SOURCE_H
#define REDEZUR_TRANSPORT_WEBSOCKET_WS_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace convtrans {

// Where the frame and handshake readers take their bytes from.
class WsByteSource {
 public:
  virtual ~WsByteSource() = default;
  // Up to n bytes: > 0 the count read, 0 a receive time-out passed with no
  // data (the caller decides whether to wait on), < 0 a failure. May throw
  // util::ExceptionWithString (plain-TCP receive failures).
  virtual int ReadSome(uint8_t* buffer, size_t n) = 0;
  // Appends exactly n bytes to *out: 0 when complete, -1 on failure (*out
  // then keeps its size). The default reads through ReadSome into a
  // zero-filled tail; a buffered source appends what it holds directly.
  virtual int AppendExactly(std::vector<uint8_t>* out, size_t n);
};

// Reads exactly n bytes, waiting through time-outs. 0 when complete, -1 on
// failure.
int ReadExactlyFrom(WsByteSource& source, uint8_t* buffer, size_t n);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_WS_BYTE_SOURCE_H
