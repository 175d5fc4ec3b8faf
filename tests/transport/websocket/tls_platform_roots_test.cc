// The platform's CA directories (Android's, where OpenSSL's default paths do
// not exist) verify a wss:// connection with no other setting: folders laid
// out as Android's, files named by the older subject hash with the
// certificate's text form after the PEM block. The chain and the host name
// stay verified, and a change of directories never reuses a context made
// for other ones.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/transport/tls_test_certs.h"
#include "testing/transport/ws_test_peers.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/transport_codes.h"

namespace redezur {
namespace testing {
namespace {

using convtrans::WebSocketTcpOptions;

class TlsPlatformRootsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TlsTestCerts();
    ASSERT_TRUE(certs_->Create()) << certs_->error();
    trusted_peer_ = new WsPeer();
    ASSERT_TRUE(trusted_peer_->Start(
        "ws_echo_server.py", {"--cert", certs_->trusted().cert, "--key", certs_->trusted().key}));
    wrong_host_peer_ = new WsPeer();
    ASSERT_TRUE(wrong_host_peer_->Start("ws_echo_server.py", {"--cert", certs_->wrong_host().cert,
                                                              "--key", certs_->wrong_host().key}));
  }
  static void TearDownTestSuite() {
    delete wrong_host_peer_;
    delete trusted_peer_;
    delete certs_;
    wrong_host_peer_ = nullptr;
    trusted_peer_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override {
    // Only the platform directories may bring the test root.
    const char* value = getenv("SSL_CERT_FILE");
    had_env_ = value != nullptr;
    if (had_env_) old_env_ = value;
    unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override {
    if (had_env_) setenv("SSL_CERT_FILE", old_env_.c_str(), 1);
  }

  // A folder as Android lays out its cacerts: "<old subject hash>.0"
  // holding the PEM certificate, then its text form.
  std::string MakeAndroidCaDir(const std::string& name, const std::string& ca_pem) {
    const std::string dir = dir_.File(name);
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    std::string hash;
    EXPECT_EQ(RunCommand({"openssl", "x509", "-in", ca_pem, "-noout", "-subject_hash_old"}, &hash,
                         120000),
              0)
        << hash;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    EXPECT_EQ(hash.size(), 8u) << hash;
    std::string text;
    EXPECT_EQ(RunCommand({"openssl", "x509", "-in", ca_pem, "-noout", "-text", "-fingerprint"},
                         &text, 120000),
              0)
        << text;
    WriteFile(dir + "/" + hash + ".0", ReadFile(ca_pem) + text);
    return dir;
  }

  std::string MakeStrangerCa() {
    const std::string cert = dir_.File("stranger.pem");
    std::string out;
    EXPECT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          dir_.File("stranger.key"), "-out", cert, "-days", "2", "-subj",
                          "/CN=redezur stranger", "-addext", "basicConstraints=critical,CA:TRUE"},
                         &out, 120000),
              0)
        << out;
    return cert;
  }

  // 0 when the wss connect verified and upgraded, else the thrown code.
  static int ConnectCode(int port, const std::vector<std::string>& platform_dirs,
                         std::string* text) {
    WebSocketTcpOptions options;
    options.tls.platform_ca_dirs = platform_dirs;
    try {
      auto conn = ConnectLoopback("wss", "localhost", port, "echo", options, 2000);
      return conn ? 0 : -1;
    } catch (const util::ExceptionWithString& e) {
      *text = e.what();
      return e.getErrorCode();
    }
  }

  TempDir dir_;
  bool had_env_ = false;
  std::string old_env_;
  static TlsTestCerts* certs_;
  static WsPeer* trusted_peer_;
  static WsPeer* wrong_host_peer_;
};

TlsTestCerts* TlsPlatformRootsTest::certs_ = nullptr;
WsPeer* TlsPlatformRootsTest::trusted_peer_ = nullptr;
WsPeer* TlsPlatformRootsTest::wrong_host_peer_ = nullptr;

TEST_F(TlsPlatformRootsTest, AndroidLaidOutDirectoriesVerifyChainAndHostInAnyOrder) {
  const std::string system_dir = MakeAndroidCaDir("system-cacerts", certs_->ca_file());
  const std::string stranger_dir = MakeAndroidCaDir("stranger-cacerts", MakeStrangerCa());
  const std::string missing = dir_.File("no-such-cacerts");

  // In this order on purpose: each step follows one whose context, were it
  // reused, would give the opposite result.
  struct Step {
    const char* name;
    bool wrong_host_peer;
    std::vector<std::string> dirs;
    int expected;           // 0 connected, else the code
    const char* text_part;  // in the failure's text
  };
  const std::vector<Step> steps = {
      // The newer module's folder absent, the system's present.
      {"system_dir_present", false, {system_dir, missing}, 0, ""},
      {"no_platform_dir_present",
       false,
       {missing},
       kWsTlsHandshakeFailed,
       "unable to get local issuer"},
      {"module_dir_present", false, {missing, system_dir}, 0, ""},
      {"other_roots_only",
       false,
       {stranger_dir},
       kWsTlsHandshakeFailed,
       "unable to get local issuer"},
      {"both_dirs", false, {stranger_dir, system_dir}, 0, ""},
      {"root_known_host_wrong", true, {system_dir}, kWsTlsHandshakeFailed, "hostname mismatch"},
      {"no_dirs", false, {}, kWsTlsHandshakeFailed, "unable to get local issuer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string text;
    const int port = step.wrong_host_peer ? wrong_host_peer_->port() : trusted_peer_->port();
    EXPECT_EQ(ConnectCode(port, step.dirs, &text), step.expected) << text;
    if (step.expected != 0) {
      EXPECT_NE(text.find(step.text_part), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
