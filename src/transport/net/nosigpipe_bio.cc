/*
 * Gives OpenSSL a custom BIO whose reads and writes go straight to send and recv on a descriptor
 * kept in the BIO's data pointer. When the socket is not ready, the callbacks set a retry flag,
 * which SSL_get_error reports as WANT_READ or WANT_WRITE so that the caller can poll and call
 * again. The method table is built once and shared by all BIOs made here.
 */
#include "transport/net/nosigpipe_bio.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

namespace convtrans {

namespace {

int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool IsTransient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int BioWrite(BIO* bio, const char* data, int length) {
  // A retry flag left from an earlier call would make a real error look like a socket that is
  // merely not ready.
  BIO_clear_retry_flags(bio);
  ssize_t rc = send(FdOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (rc < 0 && IsTransient(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(rc);
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t rc = recv(FdOf(bio), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (rc < 0 && IsTransient(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(rc);
}

int BioPuts(BIO* bio, const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  return BioWrite(bio, text, n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure; nothing is buffered here,
// so reporting success is enough.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) { return bio != nullptr ? 1 : 0; }

BIO_METHOD* Method() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  // Threads may open their first connections together; call_once makes the later ones wait until
  // the table is complete.
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redezur socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, BioWrite);
    BIO_meth_set_read(method, BioRead);
    BIO_meth_set_puts(method, BioPuts);
    BIO_meth_set_ctrl(method, BioCtrl);
    BIO_meth_set_create(method, BioCreate);
    BIO_meth_set_destroy(method, BioDestroy);
  });
  return method;
}

}  // namespace

BIO* NewNoSigpipeSocketBio(int fd) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace convtrans
