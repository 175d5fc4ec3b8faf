#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_TLS_BIO_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_TLS_BIO_H

#include <openssl/bio.h>

namespace convtrans {

class HttpSocket;

// A BIO that moves TLS records through an HttpSocket, so the handshake and
// every TLS read and write get the socket's time-outs, and a write to a
// closed peer fails instead of raising SIGPIPE. The socket must outlive
// the BIO; freeing the BIO leaves the socket open.
BIO* NewHttpSocketBio(HttpSocket* socket);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_TLS_BIO_H
