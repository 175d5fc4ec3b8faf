#ifndef REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_PEER_H
#define REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_PEER_H

#include <json/json.h>

#include <string>
#include <vector>

#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

// tools/dialog-sim started for one test on 127.0.0.1 with an ephemeral port;
// always stopped. Record() is read after Stop().
class DialogSimPeer {
 public:
  DialogSimPeer() = default;
  ~DialogSimPeer() { Stop(); }

  // script: JSON text; cert/key empty for ws://. False with error() set.
  bool Start(const std::string& script, const std::string& cert = "", const std::string& key = "");
  int port() const { return port_; }
  // True when started with a certificate.
  bool tls() const { return tls_; }
  // "ws://127.0.0.1:<port><path>", or "wss://<tls_host>:<port><path>" when
  // started with a certificate (the test certificate names localhost and
  // 127.0.0.1).
  std::string Url(const std::string& path, const std::string& tls_host = "127.0.0.1") const;
  // Waits for the sim's "CLOSED <n>" line of a connection.
  bool WaitClosed(int timeout_ms);
  void Stop();
  // connections[index] of the record; null value when missing.
  Json::Value Connection(int index = 0);
  // Waits up to wait_closed_ms for a connection to close (0: no wait),
  // stops the simulator and returns the first connection's record.
  Json::Value Record(int wait_closed_ms = 3000);
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  bool running_ = false;
  bool tls_ = false;
  std::string error_;
};

// The event kinds of the simulator's default answer to the end of the
// user's speech, in order.
std::vector<int> SimTurnEvents();

// The names of the commands a connection's record lists, in order.
std::vector<std::string> CommandNames(const Json::Value& connection);

// Runs the Python `code` with the simulator's folder (its checks_mode<n>
// modules) on sys.path and `args` as sys.argv[1:]. Its output without final
// line feeds; "checker did not run" when the interpreter fails.
std::string RunSimChecker(const std::string& code, const std::vector<std::string>& args);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_DIALOG_SIM_PEER_H
