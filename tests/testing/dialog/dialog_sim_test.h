#ifndef REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_TEST_H
#define REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "testing/dialog/dialog_sim_peer.h"
#include "testing/transport/tls_test_certs.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {
namespace testing {

// A fixture whose tests talk to the dialog simulator over ws:// or wss://.
// The test certificates are made once per suite, on the first wss:// start.
class DialogSimTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite();

  // Starts sim_ with the JSON script; over wss:// with the test server
  // certificate when tls is set.
  [[nodiscard]] ::testing::AssertionResult StartSim(const std::string& script, bool tls = false);
  // Client options for sim_: the test CA is trusted when it speaks wss://.
  convtrans::WebSocketTcpOptions SimOptions() const;

  DialogSimPeer sim_;

 private:
  static TlsTestCerts* certs_;
  static bool certs_ok_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_TEST_H
