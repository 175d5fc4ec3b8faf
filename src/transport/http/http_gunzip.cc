/*
 * Inflates a compressed body through one small stack buffer and checks the running total before
 * each append, so *out grows by at most max_output bytes. Once the init has succeeded, every way
 * out goes through inflateEnd. On failure *out keeps the pieces appended so far.
 */
#include "transport/http/http_gunzip.h"

#include <zlib.h>

#include <climits>

#include "runtime/log/log_macros.h"

namespace convtrans {
namespace {
constexpr const char* kTag = "Transfer";
constexpr size_t kPiece = 2048;
}  // namespace

int HttpGunzip(const char* data, size_t size, std::string* out, bool gzip, size_t max_output) {
  RZ_LOGE(kTag, "gunzip start");
  // avail_in is a uInt, so the cast below would cut a larger size short.
  if (size > UINT_MAX) return Z_BUF_ERROR;
  z_stream strm{};
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  strm.avail_in = static_cast<uInt>(size);
  // 47 is 15, the largest window, plus 32 for header detection.
  int ret = gzip ? inflateInit2(&strm, 47) : inflateInit(&strm);
  if (ret != Z_OK) {
    RZ_LOGE(kTag, "gzip init failed %d", ret);
    return ret;
  }
  unsigned char piece[kPiece];
  size_t produced = 0;
  for (;;) {
    strm.next_out = piece;
    strm.avail_out = kPiece;
    ret = inflate(&strm, Z_SYNC_FLUSH);
    RZ_LOGV(kTag, "gzip inflate %d avail_out %d total_out %lu", ret,
            static_cast<int>(strm.avail_out), static_cast<unsigned long>(strm.total_out));
    if (ret == Z_MEM_ERROR || ret == Z_DATA_ERROR) {
      RZ_LOGE(kTag, "gzip inflate failed %d msg: %s", ret, strm.msg ? strm.msg : "");
      inflateEnd(&strm);
      return ret;
    }
    if (ret == Z_NEED_DICT) {
      RZ_LOGE(kTag, "gzip inflate failed %d", ret);
      inflateEnd(&strm);
      return -3;
    }
    const size_t have = kPiece - strm.avail_out;
    // produced never passes max_output, so the subtraction cannot wrap; with a limit of 5000 the
    // third piece may hold 904 bytes.
    if (have > max_output - produced) {
      RZ_LOGE(kTag, "gzip output exceeds %zu bytes", max_output);
      inflateEnd(&strm);
      return kGunzipTooLarge;
    }
    out->append(reinterpret_cast<const char*>(piece), have);
    produced += have;
    // Input that ends early stops making progress, so inflate then gives Z_BUF_ERROR and the
    // result is -3.
    if (ret == Z_OK) continue;
    inflateEnd(&strm);
    return ret == Z_STREAM_END ? 0 : -3;
  }
}

}  // namespace convtrans
