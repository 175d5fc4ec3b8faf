/*
 * Starts the fixture's simulator with or without TLS and builds matching client options. The
 * certificates are static, shared by the tests of a suite, and dropped when the suite ends.
 */
#include "testing/dialog/dialog_sim_test.h"

namespace redezur {
namespace testing {

TlsTestCerts* DialogSimTest::certs_ = nullptr;
bool DialogSimTest::certs_ok_ = false;

void DialogSimTest::TearDownTestSuite() {
  delete certs_;
  certs_ = nullptr;
  certs_ok_ = false;
}

::testing::AssertionResult DialogSimTest::StartSim(const std::string& script, bool tls) {
  bool started = false;
  if (!tls) {
    started = sim_.Start(script);
  } else {
    if (certs_ == nullptr) {
      certs_ = new TlsTestCerts();
      // The outcome is kept: after a failed Create, later TLS starts report the same error without
      // trying again.
      certs_ok_ = certs_->Create();
    }
    if (!certs_ok_) return ::testing::AssertionFailure() << certs_->error();
    started = sim_.Start(script, certs_->trusted().cert, certs_->trusted().key);
  }
  if (!started) return ::testing::AssertionFailure() << sim_.error();
  return ::testing::AssertionSuccess();
}

convtrans::WebSocketTcpOptions DialogSimTest::SimOptions() const {
  convtrans::WebSocketTcpOptions options;
  if (sim_.tls() && certs_ != nullptr) options.tls.ca_file = certs_->ca_file();
  return options;
}

}  // namespace testing
}  // namespace redezur
