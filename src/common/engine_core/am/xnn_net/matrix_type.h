#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_TYPE_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_TYPE_H

#include <cstdint>

namespace deradudo {

// The element kind a layer takes as input, as stored in network bodies.
enum xnnMatrixType : int32_t {
  kXnnMatrixFloat = 0,
  kXnnMatrixInt16 = 1,
  kXnnMatrixUint8 = 2,
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_TYPE_H
