/*
 * Runs the opening of a task-protocol session on top of the shared mode session. initialize only
 * moves the status on; start then sends the start command, starts the receive loop, blocks until
 * the status leaves Initialized and begins the keep-alive. initialize must therefore come before
 * start.
 */
#include "dialog/mode3_kestrum/kestrum_session_duplex.h"

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "KestrumSessionDuplex";

// Unlike the other modes, a start leaves disconnect_flag as it is.
constexpr orvModeSession::Style kStyle = {
    {kTag, /*with_log_id=*/true},
    "kestrumSessionDuplex",
    orvModeSession::CommandLogForm::kMaskedPartner,
    /*start_clears_disconnect=*/false,
    /*cancel_wakes_start=*/true,
};

}  // namespace

kestrumSessionDuplex::kestrumSessionDuplex(const std::string& url, IOrvRequestParam* param,
                                           const void* log_id,
                                           const convtrans::WebSocketTcpOptions& options)
    : orvModeSession(url, param, log_id, options, kStyle) {}

kestrumSessionDuplex::~kestrumSessionDuplex() {
  RZ_LOGD(kTag, "[%p] \t\tkestrumSessionDuplex destructor", logId());
  RZ_LOGD(kTag, "[%p] \t\tkestrumSessionDuplex destructor done", logId());
}

bool kestrumSessionDuplex::initialize() {
  RZ_LOGD(kTag, "[%p] kestrumSessionDuplex initialize", logId());
  // start waits for as long as the status is this one, so it has to be set before the start
  // command goes out.
  setStatus(kOrvStatusInitialized);
  RZ_LOGI(kTag, "[%p] initialize end with result true, orvStatus is Initialized.", logId());
  return true;
}

bool kestrumSessionDuplex::start() {
  if (!sendStartCommand()) return false;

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
  // Covers Failed, Cancelled and a wait that ended with the status still Initialized. waitExit
  // comes before the return, and no keep-alive is started.
  if (status != kOrvStatusStarted) {
    waitExit();
    return false;
  }
  startKeepAlive();
  RZ_LOGI(kTag, "[%p] wsa started with result %s", logId(), started ? "success" : "failed");
  return started;
}

}  // namespace redezur
