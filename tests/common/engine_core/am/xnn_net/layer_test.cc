// The layer interface's base behaviour, the network list and the
// normalisation layer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network.h"
#include "common/engine_core/base/byte_buffer.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// The smallest int16 layer: only what every class must define.
class CountingInt16Layer : public xnnInt16Layer {
 public:
  // The counter is borrowed, not owned: the destructor adds one through this pointer, so the int
  // must outlive the layer and any network that holds it.
  explicit CountingInt16Layer(int* destroyed) : xnnInt16Layer(false), destroyed_(destroyed) {}
  ~CountingInt16Layer() override { ++*destroyed_; }
  void WriteLayer(FILE*) override {}
  void ReadLayer(FILE*) override {}
  void forwardProp(xnnFloat16RuntimeMatrix&, xnnFloatRuntimeMatrix&, xnnBufferList&) override {}
  uint64_t InputDim() const override { return 1; }
  uint64_t OutputDim() const override { return 1; }
  int32_t LayerType() const override { return kXnnLinearLayer; }
  int32_t MatrixType() const override { return kXnnMatrixInt16; }

 private:
  int* destroyed_;
};

// Fills the two parameter columns and the splice list through the layer's mutable accessors. Shift
// and scale are sized separately from their vectors, so passing equal lengths is up to the caller.
xnnNormalizationLayer MakeNormalization(std::vector<float> shift, std::vector<float> scale,
                                        std::vector<int32_t> splice) {
  xnnNormalizationLayer layer;
  layer.Shift().Resize(shift.size(), 1);
  layer.Scale().Resize(scale.size(), 1);
  for (size_t i = 0; i < shift.size(); ++i) layer.Shift().At(i, 0) = shift[i];
  for (size_t i = 0; i < scale.size(); ++i) layer.Scale().At(i, 0) = scale[i];
  layer.Splice() = splice;
  return layer;
}

TEST(LayerBase, NewLayerDefaultsAndBaseBuffers) {
  xnnNormalizationLayer layer;
  EXPECT_EQ(layer.LookaheadFrames(), 0);
  EXPECT_EQ(layer.HistoryFrames(), 0);
  EXPECT_EQ(layer.MatrixType(), kXnnMatrixFloat);
  EXPECT_EQ(layer.LayerType(), kXnnNormalizationLayer);
  xnnBufferList buffers;
  // Two stale buffers go in first, so the size of 1 checked below shows that CreateBuffers
  // replaces what the list held instead of adding to it.
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>(2, 2));
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>(2, 2));
  xnnFloatRuntimeMatrix* first = layer.CreateBuffers(buffers);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(first, buffers[0].get());
  // A new buffer has no rows, and both ring positions are -1 while no column has been stored.
  EXPECT_EQ(first->Rows(), 0u);
  EXPECT_EQ(first->RingStart(), -1);
  EXPECT_EQ(first->RingWrite(), -1);
  // A reset keeps the buffer in the list; it takes ReleaseBuffers to empty it.
  layer.ResetState(buffers);
  EXPECT_EQ(buffers.size(), 1u);
  layer.ReleaseBuffers(buffers);
  EXPECT_TRUE(buffers.empty());
}

TEST(LayerBase, BaseBodyIsOneFlagByte) {
  int destroyed = 0;
  CountingInt16Layer layer(&destroyed);
  for (bool flag : {false, true}) {
    layer.SetPerBlock(flag);
    ByteBuffer b;
    // The qualified call bypasses virtual dispatch, so the base class's own body is measured even
    // if a class in between overrides Serialize.
    layer.xnnLayerItf::Serialize(b);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b.data()[0], flag ? 1 : 0);
    // Flipping the flag before reading makes sure that the value checked afterwards came from the
    // byte and was not simply left over.
    layer.SetPerBlock(!flag);
    ASSERT_TRUE(layer.xnnLayerItf::Deserialize(b));
    EXPECT_EQ(layer.PerBlock(), flag);
  }
  ByteBuffer empty;
  EXPECT_FALSE(layer.xnnLayerItf::Deserialize(empty));
}

TEST(LayerBase, RangeEvaluationIsRefusedWhereALayerHasNone) {
  int destroyed = 0;
  CountingInt16Layer layer(&destroyed);
  xnnFloat16RuntimeMatrix in(1, 1);
  xnnFloatRuntimeMatrix out(1, 1);
  // A marker value: it must still be there after the refused call, which shows that the base
  // version logs and leaves the output alone.
  out.At(0, 0) = 4.0f;
  redezur::testing::LogCapture log;
  layer.forwardPropRange(in, out, 0, 1);
  EXPECT_TRUE(log.Contains("forwardPropRange common/engine_core/am/xnn_net/layer_base"))
      << log.Text();
  EXPECT_TRUE(log.Contains("not implemented yet for this type of layer")) << log.Text();
  EXPECT_EQ(out.At(0, 0), 4.0f);
}

TEST(Network, OwnsItsLayersInOrderAndTellsTheirKinds) {
  int destroyed = 0;
  {
    // The inner scope ends the network's life while the counter is still alive. Destroy accounts
    // for two int16 layers, and the one appended afterwards is freed by the network's destructor,
    // which brings the count to 3.
    xnnNetwork net;
    net.Append(std::make_unique<xnnNormalizationLayer>());
    net.Append(std::make_unique<CountingInt16Layer>(&destroyed));
    net.Append(std::make_unique<CountingInt16Layer>(&destroyed));
    ASSERT_EQ(net.Size(), 3u);
    EXPECT_EQ(net.Layer(0)->LayerType(), kXnnNormalizationLayer);
    // The As functions double as a type test: they return the layer for its own weight kind and
    // null for another, so callers have to check the result.
    EXPECT_NE(xnnNetwork::AsFloatLayer(net.Layer(0)), nullptr);
    EXPECT_EQ(xnnNetwork::AsInt16Layer(net.Layer(0)), nullptr);
    EXPECT_NE(xnnNetwork::AsInt16Layer(net.Layer(1)), nullptr);
    EXPECT_EQ(xnnNetwork::AsUint8Layer(net.Layer(1)), nullptr);
    net.Destroy();
    EXPECT_EQ(destroyed, 2);
    EXPECT_TRUE(net.Empty());
    net.Append(std::make_unique<CountingInt16Layer>(&destroyed));
  }
  EXPECT_EQ(destroyed, 3);
}

TEST(NormalizationLayer, ShiftsAndDividesTheFirstDimRows) {
  // Each of the first two rows becomes (value - shift) / scale. The first column gives (3 - 1) / 2
  // = 1 and (10 - 2) / 4 = 2, the second (-1 - 1) / 2 = -1 and (2 - 2) / 4 = 0.
  xnnNormalizationLayer layer = MakeNormalization({1.0f, 2.0f}, {2.0f, 4.0f}, {});
  EXPECT_EQ(layer.InputDim(), 2u);
  EXPECT_EQ(layer.OutputDim(), 2u);
  xnnFloatRuntimeMatrix in(3, 2), out;
  const float cols[2][3] = {{3.0f, 10.0f, 7.0f}, {-1.0f, 2.0f, -7.0f}};
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t r = 0; r < 3; ++r) in.At(r, k) = cols[k][r];
  }
  xnnBufferList unused;
  layer.forwardProp(in, out, unused);
  ASSERT_EQ(out.Rows(), 3u);
  ASSERT_EQ(out.Cols(), 2u);
  EXPECT_EQ(out.At(0, 0), 1.0f);
  EXPECT_EQ(out.At(1, 0), 2.0f);
  EXPECT_EQ(out.At(2, 0), 7.0f);  // beyond dim: copied
  EXPECT_EQ(out.At(0, 1), -1.0f);
  EXPECT_EQ(out.At(1, 1), 0.0f);
  // The result goes to a separate matrix, so the input keeps its value of 3 and can be used again
  // by the caller.
  EXPECT_EQ(in.At(0, 0), 3.0f);
}

TEST(NormalizationLayer, BodyRoundTripsWithTheStatedSize) {
  xnnNormalizationLayer layer =
      MakeNormalization({0.5f, -1.0f, 2.0f}, {1.0f, 3.0f, 0.25f}, {-2, -1, 0, 1, 2});
  layer.SetPerBlock(false);
  ByteBuffer b;
  layer.Serialize(b);
  const size_t dim = 3, n = 5;
  // One flag byte, two columns with 8 bytes of header and 12 of floats each, then a 4-byte count
  // and 20 bytes of splice offsets: 1 + 20 + 20 + 4 + 20 = 65.
  EXPECT_EQ(b.size(), 1 + (8 + 4 * dim) + (8 + 4 * dim) + 4 + 4 * n);
  xnnNormalizationLayer back;
  ASSERT_TRUE(back.Deserialize(b));
  // The reader must take exactly what the writer produced, otherwise whatever follows in the same
  // buffer would be read from the wrong place.
  EXPECT_EQ(b.Remaining(), 0u);
  EXPECT_FALSE(back.PerBlock());
  ASSERT_EQ(back.InputDim(), 3u);
  EXPECT_EQ(back.Shift().At(1, 0), -1.0f);
  EXPECT_EQ(back.Scale().At(2, 0), 0.25f);
  EXPECT_EQ(back.Splice(), (std::vector<int32_t>{-2, -1, 0, 1, 2}));
  // Every truncation of the body fails instead of reading past it.
  for (size_t cut = 0; cut < b.size(); ++cut) {
    ByteBuffer part;
    part.Append(b.data(), cut);
    // A fresh layer for each cut, from 0 to 64 bytes, so no result depends on an earlier partial
    // read.
    xnnNormalizationLayer partial;
    EXPECT_FALSE(partial.Deserialize(part)) << "cut " << cut;
  }
}

TEST(NormalizationLayer, FileFormsAreUnsupported) {
  xnnNormalizationLayer layer;
  redezur::testing::LogCapture log;
  // A null file is enough here, because both calls only have to report that the kind has no file
  // form.
  layer.WriteLayer(nullptr);
  layer.ReadLayer(nullptr);
  EXPECT_TRUE(log.Contains("WriteLayer common/engine_core/am/xnn_net/normalization_layer"))
      << log.Text();
  EXPECT_TRUE(log.Contains("ReadLayer common/engine_core/am/xnn_net/normalization_layer"))
      << log.Text();
  EXPECT_TRUE(log.Contains("unsupported layer type")) << log.Text();
}

TEST(LayerBodyIo, TypedFieldsAndVectors) {
  ByteBuffer b;
  WriteInt8(b, 7);
  WriteInt32(b, -5);
  WriteFloat32(b, 1.5f);
  WriteInt64(b, int64_t{1} << 40);
  WriteInt32Vector(b, {3, -4});
  WriteInt32Vector(b, {});
  // The fields carry no tags, so they have to be read back in the order they were written. A
  // vector is a 4-byte count and its values, which makes the empty one 4 bytes and the total 33.
  EXPECT_EQ(b.size(), 1u + 4 + 4 + 8 + (4 + 8) + 4);
  uint8_t i8 = 0;
  int32_t i32 = 0;
  float f = 0;
  int64_t i64 = 0;
  // Both vectors start with a value, to show that reading replaces the old contents, also when the
  // stored vector is empty.
  std::vector<int32_t> v = {9}, e = {9};
  ASSERT_TRUE(ReadInt8(b, &i8) && ReadInt32(b, &i32) && ReadFloat32(b, &f) && ReadInt64(b, &i64));
  ASSERT_TRUE(ReadInt32Vector(b, &v));
  ASSERT_TRUE(ReadInt32Vector(b, &e));
  EXPECT_EQ(i8, 7);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(i64, int64_t{1} << 40);
  EXPECT_EQ(v, (std::vector<int32_t>{3, -4}));
  EXPECT_TRUE(e.empty());
  // All 33 bytes are used up by now, so a further read has to fail.
  EXPECT_FALSE(ReadInt32(b, &i32));
  // A count the remaining bytes cannot hold is refused and nothing taken.
  ByteBuffer bad;
  // The count claims 1000 values, or 4000 bytes, while only 4 bytes follow. The refusal must leave
  // the caller's vector as it was and put the read position back before the count, at 0.
  WriteInt32(bad, 1000);
  WriteInt32(bad, 1);
  std::vector<int32_t> keep = {1, 2};
  EXPECT_FALSE(ReadInt32Vector(bad, &keep));
  EXPECT_EQ(keep, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(bad.position(), 0u);
}

}  // namespace
}  // namespace deradudo
