/*
 * Checks windows onto runtime matrices: a view aliases the storage of the matrix it was built
 * from, keeps its stride, and is recut with ColView, RowView or ColRowView. Numbered fills a
 * matrix so that a value tells its own place, which lets one cell prove where a window starts. The
 * source must outlive the view, which holds no storage itself. Requests past the edge are cut
 * short and logged, and quantised views also bring along scale, minimum or column sums.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// The cell at row r, column k holds 100 * k + r, so row 4 of column 3 reads 304. Values stay
// unique while there are at most 100 rows.
xnnFloatRuntimeMatrix Numbered(uint64_t rows, uint64_t cols) {
  xnnFloatRuntimeMatrix m(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    for (uint64_t r = 0; r < rows; ++r) m.At(r, k) = static_cast<float>(100 * k + r);
  }
  return m;
}

TEST(MatrixView, StartsAsTheWholeSourceAndOwnsNothing) {
  xnnFloatRuntimeMatrix m = Numbered(5, 4);
  {
    xnnFloatRuntimeMatrixView v(m);
    EXPECT_EQ(v.Data(), m.Data());
    EXPECT_EQ(v.Rows(), 5u);
    EXPECT_EQ(v.Cols(), 4u);
    // The stride exceeds both dimensions of the 5 by 4 source, so the storage is padded and cannot
    // be walked as 20 packed floats.
    EXPECT_EQ(v.Stride(), 8u);
    EXPECT_EQ(v.Capacity(), 0u);
  }
  // The view is gone; the source's storage is still there (ASan checks).
  EXPECT_EQ(m.At(4, 3), 304.0f);
}

TEST(MatrixView, WindowsAreCutFromTheSourceEachTime) {
  xnnFloatRuntimeMatrix m = Numbered(5, 4);
  xnnFloatRuntimeMatrixView v(m);
  v.ColView(1, 2);
  EXPECT_EQ(v.Cols(), 2u);
  EXPECT_EQ(v.At(3, 0), 103.0f);
  EXPECT_EQ(v.At(3, 1), 203.0f);
  v.ColView(2, 2);  // from the source, not from the previous window
  EXPECT_EQ(v.At(0, 0), 200.0f);
  // Arguments run first column, column count, first row, row count. The window starts at column 1,
  // row 2, hence 102; its cell (1, 2) is source row 3, column 3, hence 303.
  v.ColRowView(1, 3, 2, 2);
  EXPECT_EQ(v.Rows(), 2u);
  EXPECT_EQ(v.Cols(), 3u);
  EXPECT_EQ(v.Stride(), 8u);
  EXPECT_EQ(v.At(0, 0), 102.0f);
  EXPECT_EQ(v.At(1, 2), 303.0f);
  v.At(1, 2) = -1.0f;  // writes land in the source
  EXPECT_EQ(m.At(3, 3), -1.0f);
  xnnFloatRuntimeMatrixView rows(m);
  rows.RowView(3, 2);
  EXPECT_EQ(rows.Rows(), 2u);
  EXPECT_EQ(rows.Cols(), 4u);
  EXPECT_EQ(rows.At(1, 1), 104.0f);
}

TEST(MatrixView, WindowsPastTheSourceAreLoggedAndClamped) {
  struct Case {
    const char* what;
    uint64_t first_col, cols, first_row, rows;
    const char* message;
    uint64_t view_cols, view_rows;
  };
  // Counts are cut to what is left after the start: columns 2 to 4 of a 4-column source leave 2,
  // and rows 3 to 7 of 5 leave 2. A start past the end, column 9, leaves no columns but keeps the
  // rows.
  const Case cases[] = {
      {"ColView", 2, 3, 0, 0, "ColView common/engine_core/am/xnn_runtime", 2, 5},
      {"ColView", 9, 1, 0, 0, "requested column out of range", 0, 5},
      {"ColRowView", 0, 2, 4, 2, "ColRowView common/engine_core/am/xnn_runtime", 2, 1},
      {"ColRowView", 3, 2, 0, 1, "requested column out of range", 1, 1},
      {"RowView", 0, 0, 3, 5, "requested row out of range", 4, 2},
  };
  xnnFloatRuntimeMatrix m = Numbered(5, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " " << c.first_col << "," << c.cols << ","
                                      << c.first_row << "," << c.rows);
    redezur::testing::LogCapture log;
    xnnFloatRuntimeMatrixView v(m);
    if (std::string(c.what) == "ColView") v.ColView(c.first_col, c.cols);
    if (std::string(c.what) == "ColRowView") v.ColRowView(c.first_col, c.cols, c.first_row, c.rows);
    if (std::string(c.what) == "RowView") v.RowView(c.first_row, c.rows);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(v.Cols(), c.view_cols);
    EXPECT_EQ(v.Rows(), c.view_rows);
    // The clamped window never reaches past the source's storage.
    if (v.Cols() > 0 && v.Rows() > 0) {
      // An empty window has no last cell, so the address is taken only when both counts are above
      // zero.
      const float* last = &v.At(v.Rows() - 1, v.Cols() - 1);
      EXPECT_LE(last, &m.At(m.Rows() - 1, m.Cols() - 1));
    }
  }
}

TEST(MatrixView, QuantisedViewsCarryTheSourceScalesAndMatchingColumnSums) {
  xnnFloat16RuntimeMatrix h(3, 4);
  h.SetScale(0.5f);
  h.At(2, 3) = 11;
  xnnFloat16RuntimeMatrixView hv(h);
  hv.ColView(3, 1);
  EXPECT_EQ(hv.Scale(), 0.5f);
  EXPECT_EQ(hv.At(2, 0), 11);

  xnnFloat8RuntimeMatrix b(2, 4);
  for (uint64_t k = 0; k < 4; ++k) b.At(0, k) = static_cast<uint8_t>(10 * (k + 1));
  b.SetMin(-2.0f);
  b.SetScale(0.25f);
  b.ComputeColSums();
  xnnFloat8RuntimeMatrixView bv(b);
  bv.ColView(1, 3);
  EXPECT_EQ(bv.Min(), -2.0f);
  EXPECT_EQ(bv.Scale(), 0.25f);
  ASSERT_NE(bv.ColSums(), nullptr);
  // Window column k is source column k + 1, holding 10 * (k + 2) in row 0, so the sums must shift
  // with the window: 20, 30, 40. Row 1 is not written here and has to count as zero.
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(bv.ColSums()[k], 10 * static_cast<int>(k + 2));
  bv.ColView(0, 1);
  EXPECT_EQ(bv.ColSums()[0], 10);
}

}  // namespace
}  // namespace deradudo
