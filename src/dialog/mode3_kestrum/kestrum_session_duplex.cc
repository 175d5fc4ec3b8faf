#include "dialog/mode3_kestrum/kestrum_session_duplex.h"

#include <mutex>

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "KestrumSessionDuplex";

constexpr orvSessionBase::ModeLogStyle kStyle = {kTag, "kestrumSessionDuplex", true};
}  // namespace

kestrumSessionDuplex::kestrumSessionDuplex(const std::string& url, IOrvRequestParam* param,
                                           const void* log_id,
                                           const convtrans::WebSocketTcpOptions& options)
    : orvSessionBase(url, param, log_id, options) {}

kestrumSessionDuplex::~kestrumSessionDuplex() {
  RZ_LOGD(kTag, "[%p] \t\tkestrumSessionDuplex destructor", logId());
  RZ_LOGD(kTag, "[%p] \t\tkestrumSessionDuplex destructor done", logId());
}

bool kestrumSessionDuplex::initialize() {
  RZ_LOGD(kTag, "[%p] kestrumSessionDuplex initialize", logId());
  setStatus(kOrvStatusInitialized);
  RZ_LOGI(kTag, "[%p] initialize end with result true, orvStatus is Initialized.", logId());
  return true;
}

bool kestrumSessionDuplex::start() {
  RZ_LOGD(kTag, "[%p] kestrumSessionDuplex start", logId());
  const int before = getStatus();
  if (before != kOrvStatusInitialized) {
    RZ_LOGE(kTag, "[%p] kestrumSessionDuplex start with illegal state[%d]", logId(), before);
    return false;
  }

  std::string text;
  std::string log_text;
  {
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = param_->getStartCommand();
    log_text = param_->maskCommandForLog(param_->getStartCommandKeepRequestId());
  }
  RZ_LOGI(kTag, "[%p] Start with header(%zu): %s", logId(), text.size(),
          TextForLog(log_text).c_str());
  const int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "[%p] send header done, text len %dbytes", logId(), count);
  if (count < 1) {
    failUnsentCommand(kTag, /*with_log_id=*/true, "send start request failed");
    return false;
  }

  // The service's answer waits in the connection until the loop reads it.
  const bool started = wsa_->Start() > 0;
  RZ_LOGI(kTag,
          "[%p] wait start result with orv_status:%d(0:Begin 1:Initialized 2:Started 3:Failed "
          "4:Cancelled 5:Finished) ...",
          logId(), getStatus());
  const int status = waitWhileStatus(kOrvStatusInitialized);
  RZ_LOGD(kTag,
          "[%p] start result with orv_status:%d(0:Begin 1:Initialized 2:Started) 3:Failed "
          "4:Cancelled 5:Finished).",
          logId(), status);
  if (status != kOrvStatusStarted) {
    waitExit();
    return false;
  }
  setPingIntervals(param_->pingIntervalMs(), param_->heartBeatIntervalMs());
  startPingThread();
  RZ_LOGI(kTag, "[%p] wsa started with result %s", logId(), started ? "success" : "failed");
  return started;
}

bool kestrumSessionDuplex::shutdown() { return modeShutdown(kStyle); }

bool kestrumSessionDuplex::cancel() { return modeCancel(kStyle, /*wake_waiting_start=*/true); }

void kestrumSessionDuplex::waitExit() { modeWaitExit(kStyle); }

std::string kestrumSessionDuplex::stopCommandForLog(const std::string& sent) {
  (void)sent;
  return param_->maskCommandForLog(param_->getStopCommandKeepRequestId());
}

}  // namespace redezur
