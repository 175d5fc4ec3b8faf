#include "transport/net/platform_ca_dirs.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace convtrans {

namespace {

// "<8 hex digits>.<digits>", as hashed certificate directories name files.
bool IsHashedCertName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return std::all_of(name.begin() + 9, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

int AddCertFile(X509_STORE* store, const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return 0;
  int added = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A root already there (in both directories) is no error.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  return added;
}

}  // namespace

std::vector<std::string> PlatformCaDirectories() {
#if defined(__ANDROID__)
  return {"/system/etc/security/cacerts", "/apex/com.android.conscrypt/cacerts"};
#else
  return {};
#endif
}

int AddCaDirectories(X509_STORE* store, const std::vector<std::string>& dirs) {
  if (store == nullptr) return 0;
  int added = 0;
  for (const std::string& dir : dirs) {
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) continue;
    while (const dirent* entry = readdir(d.get())) {
      const std::string name = entry->d_name;
      if (!IsHashedCertName(name)) continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      added += AddCertFile(store, path);
    }
  }
  // The end of each file leaves a "no start line" behind; it is no failure
  // of the caller's next call.
  ERR_clear_error();
  return added;
}

}  // namespace convtrans
