#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_GUNZIP_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_GUNZIP_H

#include <cstddef>
#include <string>

namespace convtrans {

// Returned when the inflated text would grow beyond max_output bytes.
constexpr int kGunzipTooLarge = -100;

// Inflates `size` bytes at `data` and appends the result to *out. With
// gzip set the window bits detect a zlib or gzip header by themselves.
// Returns 0 on Z_STREAM_END, a zlib error code, -3 for anything else, or
// kGunzipTooLarge once the output would pass max_output bytes.
int HttpGunzip(const char* data, size_t size, std::string* out, bool gzip, size_t max_output);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_GUNZIP_H
