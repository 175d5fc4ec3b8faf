#ifndef REDEZUR_TESTS_DIALOG_DIALOG_SIM_PEER_H
#define REDEZUR_TESTS_DIALOG_DIALOG_SIM_PEER_H

#include <json/json.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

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
  // Waits for the sim's "CLOSED <n>" line of a connection.
  bool WaitClosed(int timeout_ms);
  void Stop();
  // connections[index] of the record; null value when missing.
  Json::Value Connection(int index = 0);
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_DIALOG_DIALOG_SIM_PEER_H
