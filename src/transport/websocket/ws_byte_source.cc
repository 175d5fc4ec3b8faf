#include "transport/websocket/ws_byte_source.h"

namespace convtrans {

int ReadExactlyFrom(WsByteSource& source, uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    int rc = source.ReadSome(buffer + done, n - done);
    if (rc < 0) return -1;
    // 0: a receive time-out with nothing read; an idle connection waits on.
    done += static_cast<size_t>(rc);
  }
  return 0;
}

int WsByteSource::AppendExactly(std::vector<uint8_t>* out, size_t n) {
  const size_t offset = out->size();
  out->resize(offset + n);
  if (ReadExactlyFrom(*this, out->data() + offset, n) != 0) {
    out->resize(offset);
    return -1;
  }
  return 0;
}

}  // namespace convtrans
