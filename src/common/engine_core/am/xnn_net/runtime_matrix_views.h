#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_VIEWS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_VIEWS_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {

// Windows into another matrix's storage without copying. A view starts as
// the whole source and is re-pointed from the source each time; it owns
// nothing (capacity 0). A window past the source's end is logged and
// clamped to the source.
class xnnFloatRuntimeMatrixView : public xnnFloatRuntimeMatrix {
 public:
  explicit xnnFloatRuntimeMatrixView(xnnRuntimeColumnMatrix<float>& source);
  xnnFloatRuntimeMatrixView(const xnnFloatRuntimeMatrixView&) = delete;
  xnnFloatRuntimeMatrixView& operator=(const xnnFloatRuntimeMatrixView&) = delete;
  ~xnnFloatRuntimeMatrixView() override;

  void ColView(uint64_t first, uint64_t count);
  void ColRowView(uint64_t first_col, uint64_t col_count, uint64_t first_row, uint64_t row_count);
  // Rows first .. first + count - 1 of the source, all of the view's columns.
  void RowView(uint64_t first, uint64_t count);

 private:
  xnnRuntimeColumnMatrix<float>* source_;
};

class xnnFloat16RuntimeMatrixView : public xnnFloat16RuntimeMatrix {
 public:
  explicit xnnFloat16RuntimeMatrixView(xnnFloat16RuntimeMatrix& source);
  xnnFloat16RuntimeMatrixView(const xnnFloat16RuntimeMatrixView&) = delete;
  xnnFloat16RuntimeMatrixView& operator=(const xnnFloat16RuntimeMatrixView&) = delete;
  ~xnnFloat16RuntimeMatrixView() override;

  void ColView(uint64_t first, uint64_t count);

 private:
  xnnFloat16RuntimeMatrix* source_;
};

class xnnFloat8RuntimeMatrixView : public xnnFloat8RuntimeMatrix {
 public:
  explicit xnnFloat8RuntimeMatrixView(xnnFloat8RuntimeMatrix& source);
  xnnFloat8RuntimeMatrixView(const xnnFloat8RuntimeMatrixView&) = delete;
  xnnFloat8RuntimeMatrixView& operator=(const xnnFloat8RuntimeMatrixView&) = delete;
  ~xnnFloat8RuntimeMatrixView() override;

  // The view's column sums start at the source's entry for column first.
  void ColView(uint64_t first, uint64_t count);

 private:
  xnnFloat8RuntimeMatrix* source_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_RUNTIME_MATRIX_VIEWS_H
