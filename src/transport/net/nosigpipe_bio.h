#ifndef REDEZUR_TRANSPORT_NET_NOSIGPIPE_BIO_H
#define REDEZUR_TRANSPORT_NET_NOSIGPIPE_BIO_H

#include <openssl/bio.h>

namespace convtrans {

// A socket BIO for OpenSSL that never raises SIGPIPE (send with
// MSG_NOSIGNAL) and never blocks (MSG_DONTWAIT; the caller waits with poll
// and retries). Does not own the descriptor.
BIO* NewNoSigpipeSocketBio(int fd);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_NOSIGPIPE_BIO_H
