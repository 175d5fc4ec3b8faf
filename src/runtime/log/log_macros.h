#ifndef REDEZUR_RUNTIME_LOG_MACROS_H
#define REDEZUR_RUNTIME_LOG_MACROS_H

#include "redezur/log.h"

// Short forms that pass the source line for the caller.
#define RZ_LOGV(tag, ...) ::redezur::logsdk::Log::v(tag, __LINE__, __VA_ARGS__)
#define RZ_LOGD(tag, ...) ::redezur::logsdk::Log::d(tag, __LINE__, __VA_ARGS__)
#define RZ_LOGI(tag, ...) ::redezur::logsdk::Log::i(tag, __LINE__, __VA_ARGS__)
#define RZ_LOGW(tag, ...) ::redezur::logsdk::Log::w(tag, __LINE__, __VA_ARGS__)
#define RZ_LOGE(tag, ...) ::redezur::logsdk::Log::e(tag, __LINE__, __VA_ARGS__)

#endif  // REDEZUR_RUNTIME_LOG_MACROS_H
