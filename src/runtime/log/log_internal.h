#ifndef REDEZUR_RUNTIME_LOG_LOG_INTERNAL_H
#define REDEZUR_RUNTIME_LOG_LOG_INTERNAL_H

namespace redezur {
namespace logsdk {

// Thread-local marks shared by the logger and CallbackGuard.
bool IsInLogCallback();
void*& CallbackOwnerSlot();

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_INTERNAL_H
