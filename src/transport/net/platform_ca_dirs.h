#ifndef REDEZUR_TRANSPORT_NET_PLATFORM_CA_DIRS_H
#define REDEZUR_TRANSPORT_NET_PLATFORM_CA_DIRS_H

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace convtrans {

// The platform's own CA directories, where OpenSSL's default paths do not
// exist: on Android the system's and, on newer releases, the updatable TLS
// module's. None elsewhere.
std::vector<std::string> PlatformCaDirectories();

// Adds to `store` the certificates of each directory that exists: files
// named <8 hexadecimal digits>.<n>, each holding a PEM certificate (text
// before or after it is skipped). Android names them by the older subject
// hash, which OpenSSL's hashed-directory lookup does not compute, so the
// files are read here instead of being looked up by name. A missing
// directory or an unreadable file adds nothing. Returns the number of
// certificates read.
int AddCaDirectories(X509_STORE* store, const std::vector<std::string>& dirs);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_PLATFORM_CA_DIRS_H
