/*
 * Runs the two opening steps of a session as blocking calls. initialize sends its command, starts
 * the receive loop and waits for the status to leave kOrvStatusBegin; start then sends Start and
 * waits for it to leave kOrvStatusInitialized. Each succeeds only when the wait ends in the status
 * expected next, so initialize has to succeed before start can.
 */
#include "dialog/mode1_duplex/orv_session_duplex.h"

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvSessionDuplex";

constexpr orvModeSession::Style kStyle = {
    {kTag, /*with_log_id=*/false},    "orvSessionDuplex", orvModeSession::CommandLogForm::kPartner,
    /*start_clears_disconnect=*/true,
    /*cancel_wakes_start=*/false,
};

}  // namespace

orvSessionDuplex::orvSessionDuplex(const std::string& url, IOrvRequestParam* param,
                                   const convtrans::WebSocketTcpOptions& options)
    : orvModeSession(url, param, nullptr, options, kStyle) {}

orvSessionDuplex::~orvSessionDuplex() {
  RZ_LOGD(kTag, "\t\torvSessionDuplex destructor");
  RZ_LOGD(kTag, "\t\torvSessionDuplex destructor done");
}

bool orvSessionDuplex::initialize() {
  RZ_LOGD(kTag, "orvSessionDuplex initialize");
  // The first member pointer builds the text to send, the second its partner with the request id
  // kept.
  if (!sendOpeningCommand("Initialize", &IOrvRequestParam::getInitializeCommand,
                          &IOrvRequestParam::getInitializeCommandKeepRequestId,
                          "send initialize request failed")) {
    return false;
  }

  // The answer waits in the connection until the loop reads it.
  const bool started = wsa_->Start() > 0;
  RZ_LOGD(kTag, "wait start result");
  const int status = waitWhileStatus(kOrvStatusBegin);
  RZ_LOGD(kTag, "initialize wsa result with orv_status:%d.", status);
  if (status != kOrvStatusInitialized) {
    waitExit();
    return false;
  }
  // The status is read again because it can change after the wait returned; pinging starts only if
  // the session is still initialised.
  if (getStatus() == kOrvStatusInitialized) startPingThread();
  RZ_LOGI(kTag, "initialize end with result %s", started ? "true" : "false");
  return started;
}

bool orvSessionDuplex::start() {
  if (!sendStartCommand()) return false;

  const int status = waitWhileStatus(kOrvStatusInitialized);
  RZ_LOGD(kTag, "start result with orv_status:%d.", status);
  // A status that is still kOrvStatusInitialized counts as failure too, not just an error status.
  if (status != kOrvStatusStarted) return false;
  RZ_LOGI(kTag, "start end with result %s", "true");
  return true;
}

}  // namespace redezur
