/*
 * Runs the Python dialog simulator as a child process and follows it through the lines it prints:
 * READY with the port, then CLOSED for a connection. What the simulator saw comes back through
 * record.json in the peer's own temporary directory, which Record reads after stopping the
 * process. The free functions give the expected event order, pull command names out of a record
 * and run Python checks on the simulator's modules.
 */
#include "testing/dialog/dialog_sim_peer.h"

#include <memory>

#include "dialog/session/orv_event.h"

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
    // Stops the child directly: running_ is still false here, so the peer's own Stop would return
    // without doing anything.
    process_.Stop();
    return false;
  }
  // WaitForLine has cut off the prefix, so "READY 40213" leaves "40213".
  port_ = std::stoi(rest);
  running_ = true;
  tls_ = !cert.empty();
  return true;
}

bool DialogSimPeer::WaitClosed(int timeout_ms) {
  std::string rest;
  // Reading uses up the lines, so a second call waits for a further CLOSED line and does not see
  // the first one again.
  return process_.WaitForLine("CLOSED ", &rest, timeout_ms);
}

void DialogSimPeer::Stop() {
  // Makes repeated calls harmless, such as the destructor's call after Record has already stopped
  // the simulator.
  if (!running_) return;
  running_ = false;
  process_.Stop(5000);
}

std::string DialogSimPeer::Url(const std::string& path, const std::string& tls_host) const {
  return (tls_ ? "wss://" + tls_host : std::string("ws://127.0.0.1")) + ":" +
         std::to_string(port_) + path;
}

Json::Value DialogSimPeer::Record(int wait_closed_ms) {
  // The result is ignored on purpose of the flow: after a timeout the simulator is still stopped
  // and its record read.
  if (wait_closed_ms > 0) WaitClosed(wait_closed_ms);
  Stop();
  return Connection(0);
}

Json::Value DialogSimPeer::Connection(int index) {
  std::string text = ReadFile(dir_.File("record.json"));
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A missing file is read as empty text, which fails to parse and so ends in the null value too.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return Json::Value();
  const Json::Value& connections = root["connections"];
  if (!connections.isArray() || index >= static_cast<int>(connections.size())) {
    return Json::Value();
  }
  return connections[index];
}

std::vector<int> SimTurnEvents() {
  return {ToInt(OrvEventType::SpeechEnded),
          ToInt(OrvEventType::SpeechContent),
          ToInt(OrvEventType::DialogStateChanged),
          ToInt(OrvEventType::DialogStateChanged),
          ToInt(OrvEventType::RespondingStarted),
          ToInt(OrvEventType::RespondingContent),
          ToInt(OrvEventType::Binary),
          ToInt(OrvEventType::Binary),
          ToInt(OrvEventType::RespondingEnded),
          ToInt(OrvEventType::DialogStateChanged)};
}

std::vector<std::string> CommandNames(const Json::Value& connection) {
  std::vector<std::string> names;
  for (const auto& c : connection["commands"]) names.push_back(c["name"].asString());
  return names;
}

std::string RunSimChecker(const std::string& code, const std::vector<std::string>& args) {
  // The folder goes onto sys.path before the caller's code, so that code can import the
  // simulator's modules from its first line.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys\n"
                                   "sys.path.insert(0, '" REDEZUR_SOURCE_DIR
                                   "/tools/dialog-sim')\n" +
                                       code};
  // With -c Python sets sys.argv[0] to "-c", so these start at sys.argv[1].
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunCommand(argv, &out, 120000) != 0) return "checker did not run";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testing
}  // namespace redezur
