#ifndef REDEZUR_TESTS_TESTING_TRANSPORT_TLS_TEST_CERTS_H
#define REDEZUR_TESTS_TESTING_TRANSPORT_TLS_TEST_CERTS_H

#include <string>

#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

// Test certificates made with the openssl command at test time, in a
// temporary directory removed with the object. Nothing is ever committed.
//
//   TlsTestCerts certs;
//   ASSERT_TRUE(certs.Create()) << certs.error();
//   server: certs.trusted().cert / .key    client: certs.ca_file()
class TlsTestCerts {
 public:
  struct Pair {
    std::string cert;  // PEM certificate path
    std::string key;   // PEM private key path
  };

  TlsTestCerts() = default;
  TlsTestCerts(const TlsTestCerts&) = delete;
  TlsTestCerts& operator=(const TlsTestCerts&) = delete;

  // Makes a test CA (also as a hashed directory) and three server certificates (EC P-256, valid for
  // two days). False with error() set when openssl fails or is missing.
  bool Create();

  // The test CA's certificate: the root a client must be given to trust
  // trusted() and wrong_host().
  const std::string& ca_file() const { return ca_file_; }
  // A hashed directory (openssl rehash) holding only the test CA, for the
  // CA-directory setting.
  const std::string& ca_dir() const { return ca_dir_; }
  // Signed by the test CA for DNS "localhost" and IP 127.0.0.1.
  const Pair& trusted() const { return trusted_; }
  // Signed by the test CA for "other.invalid" only: a host-name mismatch.
  const Pair& wrong_host() const { return wrong_host_; }
  // For "localhost" and 127.0.0.1 but signed by a second CA that no client
  // is given: an unknown issuer.
  const Pair& untrusted() const { return untrusted_; }

  const std::string& dir() const { return dir_.path(); }
  const std::string& error() const { return error_; }

 private:
  bool MakeCa(const std::string& name, std::string* cert, std::string* key);
  bool MakeLeaf(const std::string& name, const std::string& san, const std::string& ca_cert,
                const std::string& ca_key, Pair* out);
  bool Run(const std::string& what, const std::initializer_list<std::string>& argv);

  TempDir dir_;
  std::string ca_file_;
  std::string ca_key_;
  std::string ca_dir_;
  std::string other_ca_file_;
  std::string other_ca_key_;
  Pair trusted_;
  Pair wrong_host_;
  Pair untrusted_;
  std::string error_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_TRANSPORT_TLS_TEST_CERTS_H
