#include "dialog/mode1_duplex/orv_session_duplex.h"

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvSessionDuplex";

constexpr orvSessionBase::ModeLogStyle kStyle = {kTag, "orvSessionDuplex", false};
}  // namespace

orvSessionDuplex::orvSessionDuplex(const std::string& url, IOrvRequestParam* param,
                                   const convtrans::WebSocketTcpOptions& options)
    : orvSessionBase(url, param, nullptr, options) {}

orvSessionDuplex::~orvSessionDuplex() {
  RZ_LOGD(kTag, "\t\torvSessionDuplex destructor");
  RZ_LOGD(kTag, "\t\torvSessionDuplex destructor done");
}

bool orvSessionDuplex::initialize() {
  RZ_LOGD(kTag, "orvSessionDuplex initialize");
  std::string text;
  std::string log_text;
  {
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = param_->getInitializeCommand();
    log_text = param_->getInitializeCommandKeepRequestId();
  }
  RZ_LOGI(kTag, "Initialize with header(%zu): %s", text.size(), TextForLog(log_text).c_str());
  const int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "send header done, text len %dbytes", count);
  if (count < 1) {
    failUnsentCommand(kTag, /*with_log_id=*/false, "send initialize request failed");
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
  if (getStatus() == kOrvStatusInitialized) startPingThread();
  RZ_LOGI(kTag, "initialize end with result %s", started ? "true" : "false");
  return started;
}

bool orvSessionDuplex::start() {
  RZ_LOGD(kTag, "orvSessionDuplex start");
  const int before = getStatus();
  if (before != kOrvStatusInitialized) {
    RZ_LOGE(kTag, "orvSessionDuplex start with illegal state[%d]", before);
    return false;
  }
  disconnect_flag = false;

  std::string text;
  std::string log_text;
  {
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = param_->getStartCommand();
    log_text = param_->getStartCommandKeepRequestId();
  }
  RZ_LOGI(kTag, "Start with header(%zu): %s", text.size(), TextForLog(log_text).c_str());
  const int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "send header done, text len %dbytes", count);
  if (count < 1) {
    failUnsentCommand(kTag, /*with_log_id=*/false, "send start request failed");
    return false;
  }

  const int status = waitWhileStatus(kOrvStatusInitialized);
  RZ_LOGD(kTag, "start result with orv_status:%d.", status);
  if (status != kOrvStatusStarted) return false;
  RZ_LOGI(kTag, "start end with result %s", "true");
  return true;
}

bool orvSessionDuplex::shutdown() { return modeShutdown(kStyle); }

bool orvSessionDuplex::cancel() { return modeCancel(kStyle, /*wake_waiting_start=*/false); }

void orvSessionDuplex::waitExit() { modeWaitExit(kStyle); }

std::string orvSessionDuplex::stopCommandForLog(const std::string& sent) {
  (void)sent;
  return param_->getStopCommandKeepRequestId();
}

}  // namespace redezur
