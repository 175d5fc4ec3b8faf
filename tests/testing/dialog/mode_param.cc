/*
 * Maps a protocol mode number to a new request parameter object that the caller owns.
 */
#include "testing/dialog/mode_param.h"

#include "dialog/mode1_duplex/duplex_request_param.h"
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "dialog/mode3_kestrum/kestrum_request_param.h"

namespace redezur {
namespace testing {

std::unique_ptr<IOrvRequestParam> ParamOfMode(int mode, const void* handle) {
  switch (mode) {
    case 1: return std::make_unique<DuplexRequestParam>();
    case 2: return std::make_unique<DuplexRequestParamV2>();
    // Mode 0 or 7 also ends here, so the result is never null.
    default: return std::make_unique<KestrumRequestParam>(handle);
  }
}

}  // namespace testing
}  // namespace redezur
