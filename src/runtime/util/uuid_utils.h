#ifndef REDEZUR_RUNTIME_UTIL_UUID_UTILS_H
#define REDEZUR_RUNTIME_UTIL_UUID_UTILS_H

#include <string>

namespace redezur {

// A fresh UUID (random when a random device exists, else time-based) as
// 32 lower-case hexadecimal digits without dashes. Used for request, task
// and message ids and signature nonces.
std::string GenerateUuidText();

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_UUID_UTILS_H
