#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_STATUS_CODE_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_STATUS_CODE_H

#include <cstdint>

namespace deradudo {

// Result codes shared by the speech engine's loaders.
enum EngineStatusCode : int32_t {
  kStatusOk = 0,
  kStatusOpenFailed = 4,    // a file or pack could not be opened
  kStatusReadFailed = 8,    // a stream broke, or a text did not parse
  kStatusCheckFailed = 14,  // a header, table, line or value was rejected
  kStatusNoPackName = 15,   // a pack operation before a pack name was set
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_ENGINE_STATUS_CODE_H
