#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H

namespace deradudo {

// What every runtime matrix offers whatever its element type.
class xnnRuntimeMatrixItf {
 public:
  virtual ~xnnRuntimeMatrixItf() = default;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_ITF_H
