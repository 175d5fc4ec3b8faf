/*
 * Makes two certificate authorities and three server certificates by running the openssl program,
 * all inside the object's temporary directory. Create drives the work: MakeCa writes a self-signed
 * root, MakeLeaf has a root sign a server certificate, and both go through Run, which records a
 * failure in error_. The steps stop at the first failure, so error_ names the step that broke.
 */
#include "testing/transport/tls_test_certs.h"

#include <sys/stat.h>

#include <vector>

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

bool TlsTestCerts::Run(const std::string& what, const std::initializer_list<std::string>& argv) {
  std::vector<std::string> args(argv);
  std::string out;
  int rc = RunCommand(args, &out, 120000);
  if (rc != 0) {
    error_ = what + " failed (openssl exit " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

bool TlsTestCerts::MakeCa(const std::string& name, std::string* cert, std::string* key) {
  *cert = dir_.File(name + ".pem");
  *key = dir_.File(name + ".key");
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase. The CA:TRUE and
  // keyCertSign extensions mark the certificate as one that may sign others.
  return Run("CA " + name, {"openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:prime256v1",
                            "-nodes",
                            "-keyout",
                            *key,
                            "-out",
                            *cert,
                            "-days",
                            "2",
                            "-subj",
                            "/CN=redezur test " + name,
                            "-addext",
                            "basicConstraints=critical,CA:TRUE",
                            "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TlsTestCerts::MakeLeaf(const std::string& name, const std::string& san,
                            const std::string& ca_cert, const std::string& ca_key, Pair* out) {
  out->cert = dir_.File(name + ".pem");
  out->key = dir_.File(name + ".key");
  const std::string csr = dir_.File(name + ".csr");
  const std::string ext = dir_.File(name + ".ext");
  WriteFile(ext, "subjectAltName=" + san +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     "keyUsage=digitalSignature\n");
  // The request must succeed first, because signing reads the csr file it writes. -CAcreateserial
  // makes the CA's serial number file when there is none yet.
  return Run("request " + name,
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", out->key, "-out", csr, "-subj", "/CN=" + name}) &&
         Run("sign " + name,
             {"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
              "-CAcreateserial", "-out", out->cert, "-days", "2", "-extfile", ext});
}

bool TlsTestCerts::Create() {
  if (!HaveProgram("openssl")) {
    error_ = "openssl not found";
    return false;
  }
  if (!MakeCa("ca", &ca_file_, &ca_key_)) return false;
  ca_dir_ = dir_.File("ca-dir");
  // mkdir also fails when the directory exists, so Create is meant to be called once per object.
  if (mkdir(ca_dir_.c_str(), 0700) != 0) {
    error_ = "mkdir " + ca_dir_ + " failed";
    return false;
  }
  // rehash adds the hash-based names by which OpenSSL finds a CA in a directory, so the
  // certificate has to be copied in beforehand.
  WriteFile(ca_dir_ + "/ca.pem", ReadFile(ca_file_));
  if (!Run("rehash", {"openssl", "rehash", ca_dir_})) return false;
  // Each bad certificate differs from the trusted one in a single respect: wrong_host_ has the
  // same issuer but another name, untrusted_ the same names but another issuer. A refused
  // connection therefore points to one cause.
  return MakeCa("other-ca", &other_ca_file_, &other_ca_key_) &&
         MakeLeaf("localhost", "DNS:localhost,IP:127.0.0.1", ca_file_, ca_key_, &trusted_) &&
         MakeLeaf("other.invalid", "DNS:other.invalid", ca_file_, ca_key_, &wrong_host_) &&
         MakeLeaf("untrusted", "DNS:localhost,IP:127.0.0.1", other_ca_file_, other_ca_key_,
                  &untrusted_);
}

}  // namespace testing
}  // namespace redezur
