#ifndef REDEZUR_DIALOG_SESSION_ORV_MODE_SESSION_H
#define REDEZUR_DIALOG_SESSION_ORV_MODE_SESSION_H

#include <string>

#include "dialog/session/mode_log.h"
#include "dialog/session/orv_request_param.h"
#include "dialog/session/orv_session_base.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// What the WebSocket sessions of the three protocol modes share on top of
// the base: the start's guard, the send of an opening command, the
// keep-alive once the service has answered Started, and the closing steps.
// The modes differ in the lines they write and in how they show a sent
// command in the log; their Style says how.
class orvModeSession : public orvSessionBase {
 public:
  // How a mode shows a command it sent in the log.
  enum class CommandLogForm {
    kPartner,        // the KeepRequestId partner as it comes (it masks itself)
    kMaskedSent,     // the sent text through the parameters' mask
    kMaskedPartner,  // the partner through the parameters' mask
  };

  struct Style {
    ModeLog log;
    const char* name;  // the class name the lines carry
    CommandLogForm log_form;
    // A start clears disconnect_flag before it sends Start.
    bool start_clears_disconnect;
    // A cancel wakes a start still waiting for Started (status Cancelled).
    bool cancel_wakes_start;
  };

  ~orvModeSession() override;

  // Sends Stop once (logged in the mode's log form) and waits for the
  // connection to close; later calls only log.
  bool shutdown() override;
  // Closes without a command; the status stays as it is, unless the style
  // wakes a waiting start.
  bool cancel() override;
  // Waits up to about 1.5 s for the socket to close, then closes it by force.
  void waitExit() override;

  // waitExit's socket checks and the pause after each one that finds the
  // socket open.
  static constexpr int kExitChecks = 300;
  static constexpr int kExitCheckPauseMs = 5;

 protected:
  // Connects (see orvSessionBase).
  orvModeSession(const std::string& url, IOrvRequestParam* param, const void* log_id,
                 const convtrans::WebSocketTcpOptions& options, const Style& style);

  using CommandBuilder = std::string (IOrvRequestParam::*)();

  // The start's first steps: logs "<name> start" and refuses, with an error
  // line, unless the status is Initialized; clears disconnect_flag when the
  // style says so, then sends Start (below). True when it went out.
  bool sendStartCommand();
  // Builds an opening command ("Initialize" or "Start") and its log form
  // from `partner` under the parameters' lock, logs and sends it. When it did
  // not go out the session fails: status Failed and one TaskFailed event
  // (51) with failure_message. True when sent.
  bool sendOpeningCommand(const char* what, CommandBuilder build, CommandBuilder partner,
                          const char* failure_message);
  // Once Started: the keep-alive thread with the parameters' intervals.
  void startKeepAlive();

 private:
  // The log form of `sent`, a text built by the first operation of the pair
  // whose partner is `partner`. Under the parameters' lock.
  std::string commandForLog(const std::string& sent, CommandBuilder partner);
  // Checks the connection up to kExitChecks times; true as soon as it is
  // closed or gone, false when it stayed open.
  bool waitConnectionClosed() const;

  const Style style_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_MODE_SESSION_H
