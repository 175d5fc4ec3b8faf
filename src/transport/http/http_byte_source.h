#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_BYTE_SOURCE_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_BYTE_SOURCE_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace convtrans {

// Where the response parser gets its bytes: a connection, or memory for
// tests and fuzzing.
class HttpByteSource {
 public:
  virtual ~HttpByteSource() = default;
  // Up to len bytes into buf; the count, 0 at the end, negative on error.
  virtual long ReadSome(char* buf, size_t len) = 0;
};

// Serves a fixed text, at most max_piece bytes per call.
class HttpMemorySource : public HttpByteSource {
 public:
  explicit HttpMemorySource(std::string data, size_t max_piece = 1024)
      : data_(std::move(data)), max_piece_(max_piece == 0 ? 1 : max_piece) {}
  long ReadSome(char* buf, size_t len) override {
    const size_t n = std::min({len, max_piece_, data_.size() - pos_});
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  size_t max_piece_;
  size_t pos_ = 0;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_BYTE_SOURCE_H
