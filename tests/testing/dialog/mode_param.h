#ifndef REDEZUR_TESTS_TESTING_DIALOG_MODE_PARAM_H
#define REDEZUR_TESTS_TESTING_DIALOG_MODE_PARAM_H

#include <memory>

#include "dialog/session/orv_request_param.h"

namespace redezur {
namespace testing {

// A new parameter object of a protocol mode: 1 duplex, 2 VoiceChat, any
// other the task protocol (which keeps `handle`).
std::unique_ptr<IOrvRequestParam> ParamOfMode(int mode, const void* handle);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_DIALOG_MODE_PARAM_H
