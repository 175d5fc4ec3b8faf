/*
 * Plugs an HttpSocket into OpenSSL as a custom source/sink BIO. NewHttpSocketBio keeps the
 * borrowed socket pointer in the BIO's data slot, and the read and write callbacks fetch it from
 * there and forward to the socket. A socket failure comes back as -1 with the retry flags cleared,
 * so OpenSSL takes it as final.
 */
#include "transport/http/http_tls_bio.h"

#include <climits>

#include "transport/http/http_socket.h"

namespace convtrans {
namespace {

int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* socket = static_cast<HttpSocket*>(BIO_get_data(bio));
  if (socket == nullptr || len < 0) return -1;
  if (len == 0) return 0;
  const long n = socket->Write(data, static_cast<size_t>(len));
  return n < 0 ? -1 : static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* socket = static_cast<HttpSocket*>(BIO_get_data(bio));
  if (socket == nullptr || len < 0) return -1;
  if (len == 0) return 0;
  const long n = socket->Read(data, static_cast<size_t>(len));
  return n < 0 ? -1 : static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) {
  size_t len = 0;
  while (text[len] != '\0') ++len;
  return BioWrite(bio, text, len > INT_MAX ? INT_MAX : static_cast<int>(len));
}

// Flush has to report success because OpenSSL flushes during the handshake; nothing is buffered
// here, so there is no work to do.
long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  // Built once on first use and then kept; if creation fails, later calls get the same null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "http socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewHttpSocketBio(HttpSocket* socket) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, socket);
  return bio;
}

}  // namespace convtrans
