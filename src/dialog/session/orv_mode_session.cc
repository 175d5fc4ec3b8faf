/*
 * Runs the steps that WebSocket sessions of the protocol modes share: sending the opening
 * commands, starting the keep-alive, and closing through shutdown or cancel. Command texts are
 * built under the parameters' mutex and sent after its release. A failed opening send changes the
 * status under status_mutex_, wakes the waiters and then reports an event. Both ways of closing
 * call waitExitPing before they touch the connection and finish in waitExit.
 */
#include "dialog/session/orv_mode_session.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "dialog/session/dialog_codes.h"
#include "runtime/util/text_utils.h"

namespace redezur {

orvModeSession::orvModeSession(const std::string& url, IOrvRequestParam* param, const void* log_id,
                               const convtrans::WebSocketTcpOptions& options, const Style& style)
    : orvSessionBase(url, param, log_id, options), style_(style) {}

orvModeSession::~orvModeSession() = default;

bool orvModeSession::sendStartCommand() {
  RZ_MODE_LOG(D, style_.log, logId(), "%s start", style_.name);
  const int status = getStatus();
  if (status != kOrvStatusInitialized) {
    RZ_MODE_LOG(E, style_.log, logId(), "%s start with illegal state[%d]", style_.name, status);
    return false;
  }
  // While this flag is set, shutdown returns early without sending Stop, so a restarted session
  // needs it cleared.
  if (style_.start_clears_disconnect) disconnect_flag = false;
  return sendOpeningCommand("Start", &IOrvRequestParam::getStartCommand,
                            &IOrvRequestParam::getStartCommandKeepRequestId,
                            "send start request failed");
}

std::string orvModeSession::commandForLog(const std::string& sent, CommandBuilder partner) {
  switch (style_.log_form) {
    case CommandLogForm::kPartner: return (param_->*partner)();
    case CommandLogForm::kMaskedSent: return param_->maskCommandForLog(sent);
    case CommandLogForm::kMaskedPartner: return param_->maskCommandForLog((param_->*partner)());
  }
  return std::string();
}

bool orvModeSession::sendOpeningCommand(const char* what, CommandBuilder build,
                                        CommandBuilder partner, const char* failure_message) {
  std::string text;
  std::string log_text;
  {
    // One lock covers both builds, so no other thread holding this mutex can change the parameters
    // between the sent text and its log form. The sent text is built first because that call
    // renews the request identifier which the partner then repeats.
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = (param_->*build)();
    log_text = commandForLog(text, partner);
  }
  RZ_MODE_LOG(I, style_.log, logId(), "%s with header(%zu): %s", what, text.size(),
              TextForLog(log_text).c_str());
  const int count = wsa_->SendText(text);
  RZ_MODE_LOG(D, style_.log, logId(), "send header done, text len %dbytes", count);
  // A count of 0 or below is treated as a failed send.
  if (count >= 1) return true;

  {
    // The lock's scope ends before the event is delivered: status_mutex_ is not recursive, so a
    // handler that took it on this thread would otherwise block forever.
    std::lock_guard<std::mutex> lock(status_mutex_);
    RZ_MODE_LOG(D, style_.log, logId(), "_orvStatus failed");
    orvStatus = kOrvStatusFailed;
    status_cond_.notify_all();
  }
  deliverLocalEvent(
      OrvEvent(failure_message, kOrvConnectionFailure, ToInt(OrvEventType::TaskFailed)));
  return false;
}

void orvModeSession::startKeepAlive() {
  // The intervals are set before the thread that relies on them starts.
  setPingIntervals(param_->pingIntervalMs(), param_->heartBeatIntervalMs());
  startPingThread();
}

bool orvModeSession::shutdown() {
  if (disconnect_flag) {
    // Mode 3 notes this verbosely, the others as a warning.
    if (style_.log.with_log_id) {
      RZ_LOGV(style_.log.tag, "[%p] disconnect, skip shutdown", logId());
    } else {
      RZ_LOGW(style_.log.tag, "disconnected, skip shutdown");
    }
    return true;
  }
  RZ_MODE_LOG(V, style_.log, logId(), "shutdown start");
  waitExitPing();
  std::string text;
  std::string log_text;
  {
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = param_->getStopCommand();
    log_text = commandForLog(text, &IOrvRequestParam::getStopCommandKeepRequestId);
  }
  RZ_MODE_LOG(I, style_.log, logId(), "Send shutdown %s", log_text.c_str());
  wsa_->SendText(text);
  disconnect_flag = true;
  // The qualified name bypasses virtual dispatch, so an override of waitExit in a derived class
  // does not run here; cancel does the same.
  orvModeSession::waitExit();
  return true;
}

bool orvModeSession::cancel() {
  RZ_MODE_LOG(V, style_.log, logId(), "cancel start");
  waitExitPing();
  wsa_->Close();
  if (style_.cancel_wakes_start) {
    // A closed connection reports nothing more, so a start still waiting for
    // Started would wait out its whole bound: wake it.
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Any other status is kept, so a session that has already failed is not relabelled as
    // cancelled.
    if (orvStatus == kOrvStatusInitialized) {
      orvStatus = kOrvStatusCancelled;
      status_cond_.notify_all();
    }
  }
  orvModeSession::waitExit();
  return true;
}

void orvModeSession::waitExit() {
  RZ_MODE_LOG(D, style_.log, logId(), "%s start waiting exit ->", style_.name);
  // A second caller blocks here until the first has finished its wait and any forced close.
  std::lock_guard<std::mutex> lock(wait_exit_mutex_);
  if (!waitConnectionClosed()) {
    RZ_MODE_LOG(W, style_.log, logId(), "wait _wsa close timeout, close force.");
    wsa_->Close();
  }
  RZ_MODE_LOG(D, style_.log, logId(), "%s waiting exit done", style_.name);
}

bool orvModeSession::waitConnectionClosed() const {
  // 300 checks with 5 ms pauses give at least 1500 ms. No check follows the last pause, so a
  // socket that closes during it still counts as open.
  for (int check = 0; check < kExitChecks; ++check) {
    if (!isConnected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kExitCheckPauseMs));
  }
  return false;
}

}  // namespace redezur
