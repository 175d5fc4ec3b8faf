/*
 * Narrows a matrix to a range of columns or rows by pointing the inherited data pointer into the
 * source's storage, so a write through a view lands in the source. Each constructor copies the
 * source's shape and stride, along with any quantisation values. The window methods then work out
 * the start afresh from source_, after ClampWindow has fitted the request. The source must outlive
 * the view and keep its storage while the view is in use.
 */
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"

#include "runtime/log/log_message.h"

namespace deradudo {

namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_runtime";

// Clamps a window [first, first + count) to [0, limit), logging when the
// request passed the end.
void ClampWindow(uint64_t limit, uint64_t* first, uint64_t* count, const char* function,
                 const char* text) {
  // Subtracting avoids the sum of first and count, which could wrap; the first test keeps the
  // subtraction from going below zero.
  if (*first <= limit && *count <= limit - *first) return;
  redezur::LogMessage("Error", function, kSource, __LINE__).stream() << text;
  // With limit 10, a request for 5 from 8 becomes 2 from 8, and 5 from 12 becomes 0 from 10. first
  // is settled before count, which depends on it.
  if (*first > limit) *first = limit;
  if (*count > limit - *first) *count = limit - *first;
}

}  // namespace

xnnFloatRuntimeMatrixView::xnnFloatRuntimeMatrixView(xnnRuntimeColumnMatrix<float>& source)
    : source_(&source) {
  rows_ = source.Rows();
  cols_ = source.Cols();
  stride_ = source.Stride();
  data_ = source.Data();
}

xnnFloatRuntimeMatrixView::~xnnFloatRuntimeMatrixView() = default;

void xnnFloatRuntimeMatrixView::ColView(uint64_t first, uint64_t count) {
  ClampWindow(source_->Cols(), &first, &count, "ColView", "requested column out of range");
  data_ = source_->Data() + first * stride_;
  cols_ = count;
}

void xnnFloatRuntimeMatrixView::ColRowView(uint64_t first_col, uint64_t col_count,
                                           uint64_t first_row, uint64_t row_count) {
  ClampWindow(source_->Cols(), &first_col, &col_count, "ColRowView",
              "requested column out of range");
  ClampWindow(source_->Rows(), &first_row, &row_count, "ColRowView", "requested row out of range");
  // Columns lie stride_ elements apart: with stride 16, column 3 and row 5 start at element 53.
  data_ = source_->Data() + first_col * stride_ + first_row;
  cols_ = col_count;
  rows_ = row_count;
}

void xnnFloatRuntimeMatrixView::RowView(uint64_t first, uint64_t count) {
  ClampWindow(source_->Rows(), &first, &count, "RowView", "requested row out of range");
  data_ = source_->Data() + first;
  rows_ = count;
}

xnnFloat16RuntimeMatrixView::xnnFloat16RuntimeMatrixView(xnnFloat16RuntimeMatrix& source)
    : source_(&source) {
  rows_ = source.Rows();
  cols_ = source.Cols();
  stride_ = source.Stride();
  data_ = source.Data();
  // Copied only here: ColView does not read these again, so a view made before the source is
  // quantised anew keeps the old values.
  max_abs_ = source.MaxAbs();
  scale_ = source.Scale();
  max_code_ = source.MaxCode();
}

xnnFloat16RuntimeMatrixView::~xnnFloat16RuntimeMatrixView() = default;

void xnnFloat16RuntimeMatrixView::ColView(uint64_t first, uint64_t count) {
  ClampWindow(source_->Cols(), &first, &count, "ColView", "requested column out of range");
  data_ = source_->Data() + first * stride_;
  cols_ = count;
}

xnnFloat8RuntimeMatrixView::xnnFloat8RuntimeMatrixView(xnnFloat8RuntimeMatrix& source)
    : source_(&source) {
  rows_ = source.Rows();
  cols_ = source.Cols();
  stride_ = source.Stride();
  data_ = source.Data();
  max_ = source.Max();
  min_ = source.Min();
  scale_ = source.Scale();
  max_code_ = source.MaxCode();
  col_sums_ = source.SharedColSums();
}

xnnFloat8RuntimeMatrixView::~xnnFloat8RuntimeMatrixView() = default;

void xnnFloat8RuntimeMatrixView::ColView(uint64_t first, uint64_t count) {
  ClampWindow(source_->Cols(), &first, &count, "ColView", "requested column out of range");
  data_ = source_->Data() + first * stride_;
  cols_ = count;
  // Taken from the source, not from col_sums_, which an earlier call may already have moved on.
  const std::shared_ptr<int32_t>& sums = source_->SharedColSums();
  // Shares ownership of the source's array, pointing at column first's entry.
  col_sums_ = sums ? std::shared_ptr<int32_t>(sums, sums.get() + first) : sums;
}

}  // namespace deradudo
