// The Kaldi nnet1 component bodies the affine, CFSMN and deep CFSMN layers
// read, written here with the Kaldi token and number writers.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/lm_layers.h"
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/vector_layers.h"
#include "common/engine_core/base/kaldi_io.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

using F = xnnFloatRuntimeMatrix;

// Stored row r holds r * 10 + c in column c.
void WriteMatrix(std::ostream& os, int32_t rows, int32_t cols, const char* tag = "FM") {
  // The body is the tag, the row count, the column count, then raw floats row after row with no
  // gaps. Values name their place, so stored row 2, column 3 holds 23 and a swapped index shows at
  // once (as long as there are fewer than ten columns). The tag is a parameter so that a test can
  // write a wrong one.
  WriteToken(os, true, tag);
  WriteBasicType(os, true, rows);
  WriteBasicType(os, true, cols);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      const float v = static_cast<float>(r * 10 + c);
      os.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
}

// Elements rise by one from `first`, so three elements from 0.5 are 0.5, 1.5 and 2.5. Different
// starts keep neighbouring vectors of one body apart.
void WriteVector(std::ostream& os, int32_t n, float first) {
  WriteToken(os, true, "FV");
  WriteBasicType(os, true, n);
  for (int32_t i = 0; i < n; ++i) {
    const float v = first + static_cast<float>(i);
    os.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
}

// WriteBasicType encodes a value by its C++ type, so this helper serves float options alone;
// integer options are written at the call with an explicit int32_t.
void WriteOption(std::ostream& os, const char* token, float value) {
  WriteToken(os, true, token);
  WriteBasicType(os, true, value);
}

// Readers that turn a stored row into a column must pass this: a stored 3 x 4 matrix arrives with
// 4 rows and 3 columns, and stored (2, 3) = 23 sits at At(3, 2). The shape is asserted first so
// that the loop below never indexes outside a matrix of the wrong size.
void ExpectStoredTransposed(const F& m, int32_t stored_rows, int32_t stored_cols) {
  ASSERT_EQ(m.Rows(), static_cast<uint64_t>(stored_cols));
  ASSERT_EQ(m.Cols(), static_cast<uint64_t>(stored_rows));
  for (int32_t r = 0; r < stored_rows; ++r) {
    for (int32_t c = 0; c < stored_cols; ++c) EXPECT_EQ(m.At(c, r), r * 10 + c);
  }
}

TEST(Nnet1Readers, AffineAndLinearComponents) {
  std::stringstream affine;
  WriteOption(affine, "<LearnRateCoef>", 1.0f);
  WriteOption(affine, "<BiasLearnRateCoef>", 1.0f);
  WriteOption(affine, "<MaxNorm>", 0.0f);
  WriteMatrix(affine, 3, 4);
  // One bias per stored row, that is, per output: 3 here, against 4 inputs from the stored
  // columns.
  WriteVector(affine, 3, 0.5f);
  XnnLinearLayer<F> layer;
  layer.ReadKaldiLayerNnet1(affine);
  ExpectStoredTransposed(layer.Weight(), 3, 4);
  EXPECT_EQ(layer.InputDim(), 4u);
  EXPECT_EQ(layer.Bias().At(2, 0), 2.5f);

  std::stringstream linear;
  WriteOption(linear, "<clip_gradient>", 3.0f);
  WriteMatrix(linear, 2, 5);
  XnnLinearLayer<F> no_bias;
  no_bias.ReadKaldiNoBiasLayerNnet1(linear);
  ExpectStoredTransposed(no_bias.Weight(), 2, 5);
  // The body holds no vector, yet the layer must still end up with a bias of one zero for each of
  // its 2 outputs.
  ASSERT_EQ(no_bias.Bias().Rows(), 2u);
  EXPECT_EQ(no_bias.Bias().At(1, 0), 0.0f);

  // A mistagged matrix is logged and read all the same; a size larger than
  // the data left is logged and not read.
  redezur::testing::LogCapture log;
  std::stringstream bad;
  WriteMatrix(bad, 1, 2, "CM");
  // This vector header promises 4 floats and the stream ends there, which is what the size message
  // below refers to; the 1 x 2 matrix before it is complete.
  WriteToken(bad, true, "FV");
  WriteBasicType(bad, true, int32_t{4});
  XnnLinearLayer<F> partial;
  partial.ReadKaldiLayerNnet1(bad);
  EXPECT_TRUE(log.Contains("Only uncompressed matrix supported"));
  EXPECT_TRUE(log.Contains(": Expected token FM, got CM"));
  EXPECT_TRUE(log.Contains("size 4 is larger than the data left"));
}

TEST(Nnet1Readers, CfsmnAndDeepCfsmnComponents) {
  std::stringstream fsmn;
  WriteToken(fsmn, true, "<LOrder>");
  WriteBasicType(fsmn, true, int32_t{3});
  WriteToken(fsmn, true, "<ROrder>");
  WriteBasicType(fsmn, true, int32_t{0});
  WriteToken(fsmn, true, "<LStride>");
  WriteBasicType(fsmn, true, int32_t{2});
  WriteOption(fsmn, "<LearnRateCoef>", 1.0f);
  WriteToken(fsmn, true, "<Unknown>");  // ends the options
  // Three stored rows match the left order of 3 and four columns match the dimension given to
  // SetDim. With a right order of 0 the body ends here.
  WriteMatrix(fsmn, 3, 4);
  xnnCFSMNLayer<F> cfsmn;
  cfsmn.ReadKaldiLayerNnet1(fsmn);
  // The dimension is not among the options written above, so it is supplied from outside before
  // ShapesFit compares the filter with it.
  cfsmn.SetDim(4);
  EXPECT_EQ(cfsmn.LOrder(), 3);
  EXPECT_EQ(cfsmn.LStride(), 2);
  EXPECT_EQ(cfsmn.RightFilter().Cols(), 0u);  // r_order 0: no right filter read
  ExpectStoredTransposed(cfsmn.LeftFilter(), 3, 4);
  EXPECT_TRUE(cfsmn.ShapesFit());

  std::stringstream deep;
  for (auto [token, value] : std::vector<std::pair<const char*, int32_t>>{{"<LOrder>", 2},
                                                                          {"<ROrder>", 1},
                                                                          {"<LStride>", 1},
                                                                          {"<RStride>", 1},
                                                                          {"<HidSize>", 6}}) {
    WriteToken(deep, true, token);
    WriteBasicType(deep, true, value);
  }
  // After this token the parts have no names of their own and are told apart by order alone: left
  // filter, right filter, linearity, projection, bias. Swapping two writes would put the values
  // into the wrong matrix.
  WriteToken(deep, true, "<Filters>");
  // The row counts 2 and 1 repeat <LOrder> and <ROrder>, and the 4 columns are the layer's
  // dimension; ShapesFit depends on these agreeing.
  WriteMatrix(deep, 2, 4);  // left
  WriteMatrix(deep, 1, 4);  // right
  WriteMatrix(deep, 4, 6);  // linearity: hid rows x proj columns once transposed
  WriteMatrix(deep, 6, 4);  // project
  WriteVector(deep, 6, 1.0f);
  xnnDeepCFSMNLayer<F> layer;
  layer.ReadKaldiLayerNnet1(deep);
  layer.SetDim(4);
  EXPECT_EQ(layer.HidSize(), 6);
  EXPECT_TRUE(layer.ShapesFit());
  // The bias starts at 1, so the last of its 6 elements is 1 + 5 = 6.
  EXPECT_EQ(layer.Bias().At(5, 0), 6.0f);
  // Two left taps at stride 1 reach (2 - 1) * 1 = 1 frame back.
  EXPECT_EQ(layer.HistoryFrames(), 1);
}

// One direction of a (projected) LSTM component: input and recurrent
// matrices, bias, three peephole vectors, then the projection if any.
void WriteDirection(std::ostream& os, int32_t cells, int32_t in, int32_t rec, int32_t proj) {
  // Both matrices and the bias have four rows per cell, so 2 cells give 8 rows. `rec` is the width
  // of the fed-back output: the cell count without a projection, the projection size with one.
  WriteMatrix(os, 4 * cells, in);
  WriteMatrix(os, 4 * cells, rec);
  WriteVector(os, 4 * cells, 0.0f);
  // The three starts lie far enough apart that a peephole value shows both its vector and its
  // cell: 101 is cell 1 of the first vector.
  for (float first : {100.0f, 200.0f, 300.0f}) WriteVector(os, cells, first);
  if (proj) WriteMatrix(os, proj, cells);
}

TEST(Nnet1Readers, BlstmComponents) {
  std::stringstream both;
  WriteOption(both, "<LearnRateCoef>", 1.0f);
  WriteOption(both, "<ClipGradient>", 5.0f);
  // No projection, so the recurrent width equals the 2 cells. The forward direction comes first in
  // the stream and the backward one follows directly.
  WriteDirection(both, 2, 3, 2, 0);
  WriteDirection(both, 2, 3, 2, 0);
  xnnBLSTMLayer<F> blstm;
  blstm.readKaldiLayerNnet1(both);
  EXPECT_EQ(blstm.CellDim(), 2);
  EXPECT_EQ(blstm.InputDim(), 3u);
  // Both directions are joined in the output: 2 * 2 cells = 4.
  EXPECT_EQ(blstm.OutputDim(), 4u);
  EXPECT_TRUE(blstm.ShapesFit());
  const auto fw = blstm.Forward();
  EXPECT_EQ(fw.peephole->At(1, 0), 101.0f);  // pi, pf, po in columns 0, 1, 2
  EXPECT_EQ(fw.peephole->At(0, 2), 300.0f);

  redezur::testing::LogCapture log;
  std::stringstream forward_only;
  // An unknown token is reported in the log, but the matrices after it must still be read, as the
  // shape checks below show.
  WriteToken(forward_only, true, "<Other>");
  WriteDirection(forward_only, 3, 4, 3, 0);
  xnnBLSTMLayer<F> lstm;
  // Must be set before reading, because this stream holds a single direction; the first layer
  // above read two without being told.
  lstm.SetBidirectional(false);
  lstm.readKaldiLayerNnet1(forward_only);
  EXPECT_TRUE(log.Contains("expect <LearnRateCoef> or <ClipGradient> here"));
  EXPECT_EQ(lstm.OutputDim(), 3u);
  EXPECT_TRUE(lstm.ShapesFit());

  std::stringstream projected;
  WriteToken(projected, true, "<CellDim>");
  WriteBasicType(projected, true, int32_t{99});  // stated, never used
  WriteOption(projected, "<ClipGradient>", 5.0f);
  // With a projection the fed-back width is the projection size, so both are 1 here while there
  // are 2 cells.
  WriteDirection(projected, 2, 3, 1, 1);
  WriteDirection(projected, 2, 3, 1, 1);
  xnnProjectedBLSTMLayer<F> pblstm;
  pblstm.readKaldiLayerNnet1(projected);
  // The cell count follows from the matrices, 8 rows / 4 = 2, and not from the 99 in the header.
  EXPECT_EQ(pblstm.CellDim(), 2);
  EXPECT_EQ(pblstm.ProjDim(), 1);
  EXPECT_EQ(pblstm.OutputDim(), 2u);
  EXPECT_TRUE(pblstm.ShapesFit());
}

TEST(Nnet1Readers, ConvolutionPoolingAndRescaleComponents) {
  std::stringstream conv;
  for (auto [token, value] : std::vector<std::pair<const char*, int32_t>>{
           {"<PatchDim>", 4}, {"<PatchStep>", 2}, {"<PatchStride>", 8}}) {
    WriteToken(conv, true, token);
    WriteBasicType(conv, true, value);
  }
  WriteOption(conv, "<LearnRateCoef>", 1.0f);
  WriteOption(conv, "<BiasLearnRateCoef>", 1.0f);
  WriteOption(conv, "<MaxNorm>", 0.0f);
  WriteToken(conv, true, "<Filters>");
  // Five filters of 8 values: a patch of 4 values taken from each of the 2 strides of 8 that make
  // up the input of 16.
  WriteMatrix(conv, 5, 8);
  WriteToken(conv, true, "<Bias>");
  WriteVector(conv, 5, 0.0f);
  xnnConvolutionalLayer<F> layer;
  layer.readKaldiLayerNnet1(conv);
  // A patch of 4 moving by 2 within a stride of 8 has 1 + (8 - 4) / 2 = 3 positions, and 3
  // positions times 5 filters give the output size 15.
  layer.SetDims(16, 15);
  EXPECT_TRUE(layer.ShapesFit());

  std::stringstream pool;
  WriteToken(pool, true, "<PoolSize>");
  WriteBasicType(pool, true, int32_t{2});
  xnnMaxpoolingLayer pooling;
  pooling.readKaldiLayerNnet1(pool);  // step and stride absent: 0, refused
  pooling.SetDims(12, 10);
  EXPECT_FALSE(pooling.ShapesFit());

  std::stringstream rescale;
  WriteOption(rescale, "<LearnRateCoef>", 1.0f);
  WriteVector(rescale, 3, 2.0f);
  xnnRescaleLayer r;
  r.readKaldiLayerNnet1(rescale);
  ASSERT_EQ(r.InputDim(), 3u);
  EXPECT_EQ(r.ScaleData().At(2, 0), 4.0f);
}

TEST(Nnet1Readers, LanguageModelAndMultiConvolutionComponents) {
  std::stringstream input;
  WriteOption(input, "<MaxNorm>", 1.0f);
  WriteToken(input, true, "<Activation>");
  WriteBasicType(input, true, int32_t{1});
  // The order is input matrix, recurrent matrix, initial state. The initial state has 3 elements
  // from 7, so its last one is 9.
  WriteMatrix(input, 2, 3);
  WriteMatrix(input, 3, 3);
  WriteVector(input, 3, 7.0f);
  XnnLmRecurrentInputLayer lm_in;
  lm_in.ReadKaldiLayerNnet1(input);
  EXPECT_EQ(lm_in.InputMatrix().Rows(), 2u);  // stored orientation
  // 12 is stored row 1, column 2: this layer keeps the input matrix as stored, whereas the output
  // layer below transposes its weight.
  EXPECT_EQ(lm_in.InputMatrix().At(1, 2), 12.0f);
  EXPECT_EQ(lm_in.InitialState().At(2, 0), 9.0f);
  std::stringstream output;
  WriteOption(output, "<VrNorm>", 1.0f);
  WriteMatrix(output, 4, 3);
  WriteVector(output, 4, 0.0f);
  XnnLmAffineExpOutputLayer lm_out;
  lm_out.ReadKaldiLayerNnet1(output);
  ExpectStoredTransposed(lm_out.Weight(), 4, 3);

  // One group of two kernels of width 3 over 2 rows: pieces in reverse.
  std::stringstream conv;
  WriteToken(conv, true, "<BatchNum>");
  WriteBasicType(conv, true, int32_t{1});
  WriteToken(conv, true, "<KernelSize>");
  WriteBasicType(conv, true, int32_t{3});
  WriteToken(conv, true, "<ConstSize>");
  WriteBasicType(conv, true, int32_t{2});
  // Each of the 2 stored rows is a kernel of 3 taps * 2 values = 6.
  WriteMatrix(conv, 2, 6);
  WriteVector(conv, 2, 0.0f);
  xnnMultiConvolutional1DLayer multi;
  multi.readKaldiLayerNnet1(conv);
  EXPECT_EQ(multi.OutputDim(), 2u);
  EXPECT_EQ(multi.InputDim(), 2u);
  // Kernel k is stored row k, pieces of 2 values: (10k, 10k + 1), ... A
  // single frame (0.01, 0) meets each tap alone; the largest is the piece
  // starting at 10k + 4.
  F x(2, 1);
  // The second value stays 0, so each piece contributes just its first weight: 0, 2, 4 for kernel
  // 0 and 10, 12, 14 for kernel 1. The input is small because tanh of such weights times 1 would
  // saturate at 1 and hide which piece won.
  x.At(0, 0) = 0.01f;
  F y;
  xnnBufferList buffers;
  multi.forwardProp(x, y, buffers);
  // Kernel 0 has bias 0 and its largest product is 4 * 0.01 = 0.04; kernel 1 reaches 14 * 0.01 =
  // 0.14 before its bias is added.
  EXPECT_NEAR(y.At(0, 0), std::tanh(0.04f), 1e-6f);
  EXPECT_NEAR(y.At(1, 0), std::tanh(1.0f + 0.14f), 1e-6f);  // its bias is 1
}

}  // namespace
}  // namespace deradudo
