#include "dialog/mode2_voicechat/orv_session_duplex_v2.h"

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvSessionDuplexV2";

constexpr orvModeSession::Style kStyle = {
    {kTag, /*with_log_id=*/false},
    "orvSessionDuplexV2",
    orvModeSession::CommandLogForm::kMaskedSent,
    /*start_clears_disconnect=*/true,
    /*cancel_wakes_start=*/false,
};

}  // namespace

orvSessionDuplexV2::orvSessionDuplexV2(const std::string& url, IOrvRequestParam* param,
                                       const convtrans::WebSocketTcpOptions& options)
    : orvModeSession(url, param, nullptr, options, kStyle) {}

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
  if (!sendStartCommand()) return false;

  const int started = wsa_->Start();
  RZ_LOGD(kTag, "wait start result");
  // The receive thread moves the status when the service answers or the
  // connection fails; a service that stays silent is bounded by the base.
  const int reached = waitWhileStatus(kOrvStatusInitialized);
  RZ_LOGD(kTag, "start result with orv_status:%d.", reached);
  if (reached == kOrvStatusStarted) {
    startKeepAlive();
    const bool result = started > 0;
    RZ_LOGI(kTag, "start end with result %s", result ? "true" : "false");
    return result;
  }
  waitExit();
  return false;
}

}  // namespace redezur
