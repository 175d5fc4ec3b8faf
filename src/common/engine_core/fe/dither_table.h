#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_DITHER_TABLE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_DITHER_TABLE_H

#include <cstddef>
#include <cstdint>

namespace deradudo {

// Fixed standard-normal values, so dither is the same on every run. A
// filter bank starts at kDitherStartIndex and wraps at the table's end.
constexpr uint32_t kDitherTableSize = 1024;
constexpr uint32_t kDitherStartIndex = 17;
extern const float kDitherTable[kDitherTableSize];

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_DITHER_TABLE_H
