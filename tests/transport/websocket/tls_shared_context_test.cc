// The TLS client context is shared per trust setting: connections with the
// same settings get one context, and a change of setting (CA file or
// directory, SSL_CERT_FILE, a CA file rewritten in place) never lets a
// connection be verified against roots it was not given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/transport/tls_test_certs.h"
#include "testing/transport/ws_test_peers.h"
#include "transport/net/exception_with_string.h"
#include "transport/net/tls_client_context.h"
#include "transport/net/transport_codes.h"

namespace redezur {
namespace testing {
namespace {

using convtrans::SharedSslCtx;
using convtrans::SharedTlsClientContext;
using convtrans::TlsClientConfig;
using convtrans::WebSocketTcpOptions;

// Restores SSL_CERT_FILE as it was when the guard was made.
class CertFileEnvGuard {
 public:
  CertFileEnvGuard() {
    const char* value = getenv("SSL_CERT_FILE");
    // Unset and set to an empty value both leave old_ empty, so had_ is what tells the destructor
    // which of the two to bring back.
    had_ = value != nullptr;
    // The text is copied because the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    if (had_) old_ = value;
  }
  ~CertFileEnvGuard() {
    if (had_) {
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// gtest builds a new fixture object for each test, so dir_ belongs to one test, while the static
// certificates and echo server are made once and serve the whole suite.
class TlsSharedContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TlsTestCerts();
    // A failed ASSERT leaves this function at once, so peer_ may still be null when the suite is
    // torn down; deleting a null pointer does nothing.
    ASSERT_TRUE(certs_->Create()) << certs_->error();
    peer_ = new WsPeer();
    ASSERT_TRUE(peer_->Start("ws_echo_server.py",
                             {"--cert", certs_->trusted().cert, "--key", certs_->trusted().key}));
  }
  static void TearDownTestSuite() {
    // The peer goes first because it was started with certificate and key paths that certs_ handed
    // out.
    delete peer_;
    delete certs_;
    peer_ = nullptr;
    certs_ = nullptr;
  }

  // A root that signed nothing the peer shows.
  std::string MakeStrangerCa() {
    const std::string cert = dir_.File("stranger.pem");
    const std::string key = dir_.File("stranger.key");
    std::string out;
    // The certificate is self-signed and marked CA:TRUE, so it can serve as a root of its own. The
    // -nodes option leaves the key unencrypted, which keeps openssl from asking for a passphrase.
    const int rc = RunCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=redezur stranger",
         "-addext", "basicConstraints=critical,CA:TRUE"},
        &out, 30000);
    EXPECT_EQ(rc, 0) << out;
    return cert;
  }

  // 0 when the wss connect verified and upgraded, else the thrown code.
  int ConnectCode(const TlsClientConfig& trust, std::string* text) {
    WebSocketTcpOptions options;
    options.tls = trust;
    try {
      auto conn = ConnectLoopback("wss", "localhost", peer_->port(), "echo", options, 2000);
      // A null connection without an exception gives -1, so it can't pass for success. The
      // connection is destroyed on return, and each step therefore does a handshake of its own.
      return conn ? 0 : -1;
    } catch (const util::ExceptionWithString& e) {
      *text = e.what();
      return e.getErrorCode();
    }
  }

  TempDir dir_;
  static TlsTestCerts* certs_;
  static WsPeer* peer_;
};

TlsTestCerts* TlsSharedContextTest::certs_ = nullptr;
WsPeer* TlsSharedContextTest::peer_ = nullptr;

TEST_F(TlsSharedContextTest, EachTrustSettingVerifiesAgainstItsOwnRootsInAnyOrder) {
  CertFileEnvGuard env_guard;
  unsetenv("SSL_CERT_FILE");
  const std::string stranger = MakeStrangerCa();
  const std::string rewritten = dir_.File("rewritten.pem");

  // Run in this order on purpose: each step follows one whose context,
  // were it reused, would give the opposite result.
  struct Step {
    const char* name;
    std::string ca_file;
    std::string ca_dir;
    // These point into the strings ca and stranger, which must outlive the steps.
    const char* env_cert_file;  // SSL_CERT_FILE for the step, or unset
    const char* rewrite_with;   // "ca" / "stranger": content of `rewritten` first
    int expected;               // 0 connected, else the code
  };
  const std::string ca = certs_->ca_file();
  const std::vector<Step> steps = {
      {"ca_file", ca, "", nullptr, nullptr, 0},
      {"system_roots_only", "", "", nullptr, nullptr, redezur::kWsTlsHandshakeFailed},
      {"ca_dir", "", certs_->ca_dir(), nullptr, nullptr, 0},
      {"stranger_file", stranger, "", nullptr, nullptr, redezur::kWsTlsHandshakeFailed},
      {"env_cert_file", "", "", ca.c_str(), nullptr, 0},
      {"env_stranger", "", "", stranger.c_str(), nullptr, redezur::kWsTlsHandshakeFailed},
      {"file_holds_ca", rewritten, "", nullptr, "ca", 0},
      {"same_file_rewritten_stranger", rewritten, "", nullptr, "stranger",
       redezur::kWsTlsHandshakeFailed},
      {"same_file_rewritten_ca", rewritten, "", nullptr, "ca", 0},
      {"system_roots_again", "", "", nullptr, nullptr, redezur::kWsTlsHandshakeFailed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The variable is set or cleared at each step, so the stranger root of "env_stranger" is gone
    // before "file_holds_ca" connects.
    if (step.env_cert_file != nullptr) {
      setenv("SSL_CERT_FILE", step.env_cert_file, 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    // The path stays the same while the content goes from ca to stranger and back, so a context
    // looked up by path alone would let "same_file_rewritten_stranger" connect.
    if (step.rewrite_with != nullptr) {
      WriteFile(rewritten, ReadFile(std::string(step.rewrite_with) == "ca" ? ca : stranger));
    }
    TlsClientConfig trust;
    trust.ca_file = step.ca_file;
    trust.ca_dir = step.ca_dir;
    std::string text;
    const int code = ConnectCode(trust, &text);
    EXPECT_EQ(code, step.expected) << text;
    // The text separates an unknown root from other handshake failures, such as a wrong host name,
    // that could share the code.
    if (step.expected == redezur::kWsTlsHandshakeFailed) {
      EXPECT_NE(text.find("unable to get local issuer"), std::string::npos) << text;
    }
  }
}

TEST_F(TlsSharedContextTest, ThreadsAskingForOneSettingShareOneContext) {
  TlsClientConfig trust;
  trust.ca_file = certs_->ca_file();
  TlsClientConfig other;
  other.ca_dir = certs_->ca_dir();

  constexpr int kThreads = 8;
  std::vector<SharedSslCtx> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    // The index is captured by value because the loop goes on changing i.
    threads.emplace_back([&got, &trust, i] { got[i] = SharedTlsClientContext(trust); });
  }
  for (auto& t : threads) t.join();
  // Without this check, eight null results would compare equal and the test would pass.
  ASSERT_NE(got[0], nullptr);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i].get(), got[0].get()) << "thread " << i;

  const SharedSslCtx different = SharedTlsClientContext(other);
  ASSERT_NE(different, nullptr);
  EXPECT_NE(different.get(), got[0].get());
  // The first setting is asked for again after another one came between, so a cache that holds
  // just the latest context would fail here.
  EXPECT_EQ(SharedTlsClientContext(trust).get(), got[0].get());
}

TEST_F(TlsSharedContextTest, UnreadableCaFileFailsEveryTimeAndIsNotRemembered) {
  TlsClientConfig trust;
  trust.ca_file = dir_.File("missing.pem");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The string is new for each attempt, so the second failure has to report its reason again.
    std::string error;
    EXPECT_EQ(SharedTlsClientContext(trust, &error), nullptr) << "attempt " << attempt;
    EXPECT_NE(error.find("SSL_CTX_load_verify_locations"), std::string::npos) << error;
  }
  // The setting is unchanged and only the file now exists, so a remembered failure would still
  // return null.
  WriteFile(trust.ca_file, ReadFile(certs_->ca_file()));
  EXPECT_NE(SharedTlsClientContext(trust), nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
