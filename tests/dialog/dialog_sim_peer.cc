/*
 * Runs the Python dialog simulator as a child process and gives tests its port and the record it
 * leaves in a temporary directory. Start blocks until the child prints its READY line and takes
 * the port from the rest of that line. Connection reads and parses the record file afresh on each
 * call, so it shows just what the simulator has written by then.
 */
#include "dialog/dialog_sim_peer.h"

#include <memory>

namespace redezur {
namespace testing {

bool DialogSimPeer::Start(const std::string& script, const std::string& cert,
                          const std::string& key) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(REDEZUR_SOURCE_DIR) + "/tools/dialog-sim/dialog_sim.py",
      "--script",         script,
      "--record",         dir_.File("record.json")};
  if (!cert.empty()) {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  if (!process_.Start(argv)) {
    error_ = "cannot start the dialog simulator";
    return false;
  }
  std::string rest;
  if (!process_.WaitForLine("READY ", &rest, 15000)) {
    error_ = "the dialog simulator did not get ready";
    process_.Stop();
    return false;
  }
  port_ = std::stoi(rest);
  running_ = true;
  return true;
}

bool DialogSimPeer::WaitClosed(int timeout_ms) {
  std::string rest;
  return process_.WaitForLine("CLOSED ", &rest, timeout_ms);
}

void DialogSimPeer::Stop() {
  // The destructor calls Stop as well, so after an explicit Stop, or a failed Start, there is
  // nothing left to do here.
  if (!running_) return;
  running_ = false;
  process_.Stop(5000);
}

Json::Value DialogSimPeer::Connection(int index) {
  std::string text = ReadFile(dir_.File("record.json"));
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Text that does not parse gives the same null value as an absent connection, so callers cannot
  // tell the two apart.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return Json::Value();
  const Json::Value& connections = root["connections"];
  if (!connections.isArray() || index >= static_cast<int>(connections.size())) {
    return Json::Value();
  }
  return connections[index];
}

}  // namespace testing
}  // namespace redezur
