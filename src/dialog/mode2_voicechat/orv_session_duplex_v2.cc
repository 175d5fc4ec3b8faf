#include "dialog/mode2_voicechat/orv_session_duplex_v2.h"

#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvSessionDuplexV2";

constexpr orvSessionBase::ModeLogStyle kStyle = {kTag, "orvSessionDuplexV2", false};
}  // namespace

orvSessionDuplexV2::orvSessionDuplexV2(const std::string& url, IOrvRequestParam* param,
                                       const convtrans::WebSocketTcpOptions& options)
    : orvSessionBase(url, param, nullptr, options) {}

orvSessionDuplexV2::~orvSessionDuplexV2() {
  RZ_LOGD(kTag, "\t\torvSessionDuplexV2 destructor");
  RZ_LOGI(kTag, "\t\torvSessionDuplexV2 destructor done");
}

bool orvSessionDuplexV2::initialize() {
  RZ_LOGD(kTag, "orvSessionDuplexV2 initialize");
  setStatus(kOrvStatusInitialized);
  RZ_LOGI(kTag, "initialize end with result true");
  return true;
}

bool orvSessionDuplexV2::start() {
  RZ_LOGD(kTag, "orvSessionDuplexV2 start");
  const int status = getStatus();
  if (status != kOrvStatusInitialized) {
    RZ_LOGE(kTag, "orvSessionDuplexV2 start with illegal state[%d]", status);
    return false;
  }
  disconnect_flag = false;

  std::string text;
  std::string log_text;
  {
    std::lock_guard<std::recursive_mutex> params(param_->mutex());
    text = param_->getStartCommand();
    log_text = param_->maskCommandForLog(text);
  }
  RZ_LOGI(kTag, "Start with header(%zu): %s", text.size(), TextForLog(log_text).c_str());
  const int count = wsa_->SendText(text);
  RZ_LOGD(kTag, "send header done, text len %dbytes", count);
  if (count < 1) {
    failUnsentCommand(kTag, /*with_log_id=*/false, "send start request failed");
    return false;
  }

  const int started = wsa_->Start();
  RZ_LOGD(kTag, "wait start result");
  // The receive thread moves the status when the service answers or the
  // connection fails; a service that stays silent is bounded by the base.
  const int reached = waitWhileStatus(kOrvStatusInitialized);
  RZ_LOGD(kTag, "start result with orv_status:%d.", reached);
  if (reached == kOrvStatusStarted) {
    setPingIntervals(param_->pingIntervalMs(), param_->heartBeatIntervalMs());
    startPingThread();
    const bool result = started > 0;
    RZ_LOGI(kTag, "start end with result %s", result ? "true" : "false");
    return result;
  }
  waitExit();
  return false;
}

bool orvSessionDuplexV2::shutdown() { return modeShutdown(kStyle); }

bool orvSessionDuplexV2::cancel() { return modeCancel(kStyle, /*wake_waiting_start=*/false); }

void orvSessionDuplexV2::waitExit() { modeWaitExit(kStyle); }

std::string orvSessionDuplexV2::stopCommandForLog(const std::string& sent) {
  return param_->maskCommandForLog(sent);
}

}  // namespace redezur
