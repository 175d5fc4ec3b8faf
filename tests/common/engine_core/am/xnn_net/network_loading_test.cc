// Loading networks from Kaldi nnet1 triples and QuantNnet containers. The
// triples are written by kaldi_model_writer.py, which also computes the
// forward pass of the same weights with numpy.

#include "common/engine_core/am/xnn_net/network_loading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/fused_activation_layers.h"
#include "common/engine_core/am/xnn_net/layers/log_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"
#include "common/engine_core/am/xnn_net/network_quantizer.h"
#include "common/engine_core/am/xnn_net/network_serializer.h"
#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/am/xnn_net/normalization_layer.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "common/engine_core/base/kaldi_io.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using F = xnnFloatRuntimeMatrix;
using redezur::testing::ReadFile;
using redezur::testing::WriteFile;

// Networks are loaded from files made by a Python script, and their layers, outputs and log
// messages are compared with what is expected. For each test the fixture runs the script in its
// own directory, reads back the sizes, the input and the reference output, and MaxError then runs
// a loaded network through the evaluator against that reference. Tests damage, replace or remove
// single files before loading again, so several of them save the original bytes and put them back.
// The tests without the fixture build their streams, payloads and layers in memory.
std::string WriterScript() {
  return std::string(REDEZUR_SOURCE_DIR) +
         "/tests/common/engine_core/am/xnn_net/kaldi_model_writer.py";
}

// Reads the bytes as floats in the machine's own byte order. Bytes after the last whole float are
// dropped: 10 bytes give 2 floats.
std::vector<float> Floats(const std::string& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Lists the types in network order, so one comparison checks the number of layers, their kinds and
// their order. An empty network gives an empty list.
std::vector<int32_t> LayerTypes(const xnnNetwork& net) {
  std::vector<int32_t> types;
  for (size_t i = 0; i < net.Size(); ++i) types.push_back(net.Layer(i)->LayerType());
  return types;
}

// GoogleTest builds a new fixture for each test, so every test has a fresh directory and may
// overwrite the files in it.
class Nnet1Triple : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    const int rc =
        redezur::testing::RunCommand({"/usr/bin/python3", WriterScript(), dir_.path(), "7"}, &out);
    // The output is searched before the exit code is checked, so a machine on which the script
    // reports a missing module skips the test instead of failing it.
    if (out.find("missing-module") != std::string::npos) GTEST_SKIP() << out;
    ASSERT_EQ(rc, 0) << out;
    std::istringstream dims(ReadFile(dir_.File("dims.txt")));
    dims >> in_dim_ >> frames_ >> out_dim_;
    const std::vector<float> x = Floats(ReadFile(dir_.File("input.f32")));
    input_.Resize(in_dim_, frames_);
    for (uint64_t c = 0; c < frames_; ++c) {
      // The file holds one frame after another: with 4 rows, row 1 of frame 2 is value 2 * 4 + 1 =
      // 9.
      for (uint64_t r = 0; r < in_dim_; ++r) input_.At(r, c) = x[c * in_dim_ + r];
    }
    expected_ = Floats(ReadFile(dir_.File("expected.f32")));
  }

  // The path has no extension; the loader finds the ".net", ".mvn" and ".pri" files of the triple
  // from it.
  std::string Base() const { return dir_.File("model"); }

  // Largest difference between the network's outputs and numpy's.
  float MaxError(xnnNetwork& net) { return MaxError(net, expected_); }
  // Scores all frames in ascending order with a new evaluator, so no state carries over between
  // calls. The wanted values lie frame by frame: with 3 outputs, output 1 of frame 2 is value 7.
  float MaxError(xnnNetwork& net, const std::vector<float>& want) {
    xnnNetworkEvaluator eval(&net, 8, 8, 8, 1.0f);
    eval.SetFeatures(0, input_);
    float worst = 0.0f;
    for (uint64_t t = 0; t < frames_; ++t) {
      const float* y = eval.logLikelihood(static_cast<int32_t>(t), nullptr);
      // A missing score row counts as an infinite error, so it fails every upper bound the tests
      // set.
      if (y == nullptr) return INFINITY;
      for (uint64_t o = 0; o < out_dim_; ++o) {
        worst = std::max(worst, std::fabs(y[o] - want[t * out_dim_ + o]));
      }
    }
    return worst;
  }

  redezur::testing::TempDir dir_;
  uint64_t in_dim_ = 0, frames_ = 0, out_dim_ = 0;
  F input_;
  std::vector<float> expected_;
};

TEST_F(Nnet1Triple, LoadsWithPriorsAndMatchesTheNumpyForwardPass) {
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", true);
  // The assertion must come before the casts below, which rely on the layers having these types.
  ASSERT_EQ(LayerTypes(*net),
            (std::vector<int32_t>{kXnnNormalizationLayer, kXnnSigmoidLayer, kXnnLogSoftmaxLayer}));
  const auto& norm = static_cast<const xnnNormalizationLayer&>(*net->Layer(0));
  EXPECT_FALSE(norm.PerBlock());
  EXPECT_EQ(norm.Splice(), std::vector<int32_t>{0});
  const auto& out = static_cast<const xnnLogSoftmaxLayer<F>&>(*net->Layer(2));
  ASSERT_EQ(out.LogPrior().Rows(), 3u);
  // The layer keeps logarithms of priors that sum to one, not the numbers as a file gives them.
  const float want[] = {std::log(0.1f), std::log(0.3f), std::log(0.6f)};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out.LogPrior().At(i, 0), want[i], 1e-6f);
  EXPECT_LT(MaxError(*net), 1e-4f);
}

TEST_F(Nnet1Triple, WithoutPriorsEndsInSoftmaxAndNeedsNoPriorFile) {
  // With the file gone, any attempt to read priors would show up as an "error opening" line in the
  // log.
  std::remove(dir_.File("model.pri").c_str());
  redezur::testing::LogCapture log;
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", false);
  EXPECT_EQ(LayerTypes(*net),
            (std::vector<int32_t>{kXnnNormalizationLayer, kXnnSigmoidLayer, kXnnSoftmaxLayer}));
  EXPECT_FALSE(log.Contains("error opening")) << log.Text();
}

// The network stored as a QuantNnet and read back, through the nnet1 path
// (which drops the transform of the ".mvn" for the stored one) and the
// Kaldi binary path, gives the same layers and outputs.
TEST_F(Nnet1Triple, QuantNnetRoundTripKeepsLayersAndOutputs) {
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", true);
  ASSERT_EQ(net->Size(), 3u);
  std::ostringstream stored;
  WriteQuantNnet(*net, stored, 32);
  // The ".mvn" file stays in place, so the next load meets two transforms: the one from that file
  // and the one inside the container.
  WriteFile(dir_.File("model.net"), stored.str());

  std::unique_ptr<xnnNetwork> nnet1 = loadNnet1Files(Base(), "32bit", true);
  EXPECT_EQ(LayerTypes(*nnet1), LayerTypes(*net));
  EXPECT_LT(MaxError(*nnet1), 1e-4f);

  // This path is given the container alone, so the normalisation layer can only come from the
  // stored records.
  std::unique_ptr<xnnNetwork> kaldi = loadKaldiWithPrecision(dir_.File("model.net"), "32bit");
  EXPECT_EQ(LayerTypes(*kaldi), LayerTypes(*net));
  EXPECT_LT(MaxError(*kaldi), 1e-4f);

  // Comparing the serialised bytes also catches differences in stored fields that would not change
  // the outputs. The sizes are asserted first so that memcmp stays within both buffers.
  ByteBuffer first;
  SerializeNetwork(*net, first);
  ByteBuffer second;
  SerializeNetwork(*kaldi, second);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size()), 0);
}

// A QuantNnet ".net" read without its ".mvn" finds no transform layer to
// replace: it is refused with the loader's line, its line feed included,
// and no layer is read.
TEST_F(Nnet1Triple, QuantNnetWithoutTransformIsRefused) {
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", true);
  std::ostringstream stored;
  WriteQuantNnet(*net, stored, 32);
  WriteFile(dir_.File("model.net"), stored.str());
  // The transform is removed only now because the load at the top of the test still needed it.
  ASSERT_EQ(0, std::remove(dir_.File("model.mvn").c_str()));
  redezur::testing::LogCapture log;
  std::unique_ptr<xnnNetwork> cut = loadNnet1Files(Base(), "32bit", true);
  EXPECT_TRUE(cut->Empty());
  EXPECT_TRUE(log.Contains("error opening transform file " + dir_.File("model.mvn"))) << log.Text();
  EXPECT_TRUE(
      log.Contains("Net already have layers, Load Quant NetNnet1 may cause errors! "
                   "Seems like something wrong!\n\n"))
      << log.Text();
  // Both name the loaders' source as their readers know it.
  EXPECT_TRUE(log.Contains("loadMvnFile common/engine_core/am/xnn_net ")) << log.Text();
  EXPECT_TRUE(log.Contains("loadQuantNetLayers common/engine_core/am/xnn_net ")) << log.Text();
}

// The streams' entry reads the priors when the network is 32-bit, or when
// the caller passed no precision pointer, whatever the stored precision.
TEST_F(Nnet1Triple, PriorsWithoutAPrecisionPointerAreReadAtAnyPrecision) {
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", true);
  std::ostringstream stored;
  // The stored precision is 16, so a network that is not 32-bit gets the file's priors only
  // through the missing pointer.
  WriteQuantNnet(*net, stored, 16);
  WriteFile(dir_.File("model.net"), stored.str());
  // These sum to 10 and become 0.2, 0.2 and 0.6, against the stored 0.1, 0.3 and 0.6. The third
  // value is the same in both, so the first two tell which priors were used.
  WriteFile(dir_.File("model.pri"), " [ 2 2 6 ]\n");
  struct PriorCase {
    bool pointer;
    bool read;  // the priors are the file's, not the stored ones
  };
  for (const PriorCase& c : {PriorCase{false, true}, PriorCase{true, false}}) {
    SCOPED_TRACE(c.pointer);
    // Loading consumes the streams, so each case opens them again from the start.
    std::ifstream net_is(dir_.File("model.net"), std::ios::binary);
    std::ifstream prior_is(dir_.File("model.pri"));
    std::ifstream mvn_is(dir_.File("model.mvn"));
    xnnNetwork loaded;
    int32_t precision = 0;
    ASSERT_TRUE(
        loadNnet1Streams(loaded, net_is, prior_is, mvn_is, c.pointer ? &precision : nullptr, true));
    ASSERT_EQ(loaded.Layer(loaded.Size() - 1)->LayerType(), kXnnLogSoftmaxLayer);
    const auto& out = static_cast<const xnnLogSoftmaxLayer<F>&>(*loaded.Layer(loaded.Size() - 1));
    ASSERT_EQ(out.LogPrior().Rows(), 3u);
    const float file[] = {std::log(0.2f), std::log(0.2f), std::log(0.6f)};
    const float kept[] = {std::log(0.1f), std::log(0.3f), std::log(0.6f)};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(out.LogPrior().At(i, 0), c.read ? file[i] : kept[i], 1e-6f) << i;
    }
  }
}

// Every proper prefix of each file is refused and leaves no layers.
TEST_F(Nnet1Triple, TruncatedFilesAreRefused) {
  std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), "32bit", true);
  std::ostringstream stored;
  WriteQuantNnet(*net, stored, 32);
  // The container gets a name of its own, so that the original "model.net" can be cut too; its
  // prefixes are later written over "model.net".
  WriteFile(dir_.File("quant.bin"), stored.str());
  redezur::testing::LogCapture log;
  for (const char* name : {"model.net", "model.mvn", "model.pri", "quant.bin"}) {
    const std::string whole = ReadFile(dir_.File(name));
    const std::string target = std::string(name) == "quant.bin" ? "model.net" : name;
    // What the target held is saved here and not the file being cut, since the two differ for the
    // container.
    const std::string keep = ReadFile(dir_.File(target));
    // The text files end in a line feed after their last item.
    const size_t full = whole.back() == '\n' ? whole.size() - 1 : whole.size();
    // The lengths run from an empty file up to one byte short of the last item. Dropping just the
    // final line feed is left out, because the text is then still complete.
    for (size_t n = 0; n < full; ++n) {
      const std::string prefix = whole.substr(0, n);
      WriteFile(dir_.File(target), prefix);
      std::unique_ptr<xnnNetwork> cut = loadNnet1Files(Base(), "32bit", true);
      // The token is 6 bytes long, so the exception starts at 7 bytes. "<Nnet>" with nothing after
      // it is still refused, while "<Nnet> " is read as a file without a transform.
      if (target == "model.mvn" && prefix.size() > 6 && prefix.rfind("<Nnet>", 0) == 0 &&
          prefix.find_first_not_of(" \n", 6) == std::string::npos) {
        // A transform file that holds only its opening token (and the white
        // space that ends it) has no transform.
        EXPECT_EQ(LayerTypes(*cut), (std::vector<int32_t>{kXnnSigmoidLayer, kXnnLogSoftmaxLayer}));
        continue;
      }
      EXPECT_TRUE(cut->Empty()) << name << " cut at " << n;
    }
    // Restoring the target keeps the other files whole while the next one is cut.
    WriteFile(dir_.File(target), keep);
  }
  // A last load of the restored files shows that the refusals came from the cuts and not from
  // leftover damage.
  EXPECT_EQ(loadNnet1Files(Base(), "32bit", true)->Size(), 3u);
}

// One edit of one file: the first place where `from` occurs is replaced by `to`, and `logged` is a
// part of the message this must cause. The two texts are std::string because some of them contain
// zero bytes.
struct Corruption {
  const char* name;
  const char* file;
  std::string from;
  std::string to;
  const char* logged;
};

TEST_F(Nnet1Triple, CorruptedFilesAreRefusedWithTheirReason) {
  // Texts with zero bytes need an explicit length, or they would end at the first zero. In "header
  // dims" the byte 4 is the size of the integer that follows, and changing that integer from 5 to
  // 6 makes the header disagree with the weights. "prior count" puts a 5 in front of the 3 priors
  // and so makes 4.
  const Corruption cases[] = {
      {"header", "model.net", std::string("\0B", 2), std::string("\0b", 2),
       "only support kaldi binary format"},
      {"unknown component", "model.net", "<Sigmoid>", "<Sigmoix>", "Unknown token Sigmoix"},
      {"header dims", "model.net", std::string("<AffineTransform> \x04\x05", 20),
       std::string("<AffineTransform> \x04\x06", 20), "do not fit its header 4 x 6"},
      {"fusion first", "model.net", std::string("<Nnet> <AffineTransform>", 24),
       std::string("<Nnet> <Sigmoid> \x04\x05\0\0\0\x04\x05\0\0\0<AffineTransform>", 40),
       "Sigmoid has no float affine layer"},
      {"ends in sigmoid", "model.net", "<Softmax>", "<Sigmoid>", "last layer not illegal: Sigmoid"},
      {"no network", "model.net", "<Nnet>", "<Nope>", "invalid dnn model"},
      {"transform tag", "model.mvn", "<Nnet>", "<Net>",
       "only support kaldi nnet1 transform format"},
      {"short scale list", "model.mvn", "<Rescale> 4 4\n<LearnRateCoef> 0 [ ",
       "<Rescale> 4 4\n<LearnRateCoef> 0 [ 1 ] ", "4 shifts but 1 scales"},
      {"prior count", "model.pri", "[ ", "[ 5 ", "4 priors for 3 outputs"},
      {"prior bracket", "model.pri", "[", "(", "only support kaldi nnet1 prior format"},
  };
  for (const Corruption& c : cases) {
    const std::string keep = ReadFile(dir_.File(c.file));
    std::string bad = keep;
    const size_t at = bad.find(c.from);
    // If the text were not found the file would stay intact, so a change in the script's output
    // stops the test here with the name of the case.
    ASSERT_NE(at, std::string::npos) << c.name;
    bad.replace(at, c.from.size(), c.to);
    if (std::string(c.name) == "short scale list") {
      // Keep only the first scale: drop the rest up to the bracket.
      const size_t open = bad.find("[ 1 ] ") + 6;
      bad.erase(open, bad.find(']', open) + 1 - open);
    }
    WriteFile(dir_.File(c.file), bad);
    // A new capture for each case keeps an earlier message from passing as this one's reason.
    redezur::testing::LogCapture log;
    EXPECT_TRUE(loadNnet1Files(Base(), "32bit", true)->Empty()) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name << ": " << log.Text();
    for (const auto& piece : log.Pieces()) {
      // Only the piece with the expected reason is checked; it cannot be empty, so back() is
      // valid.
      if (piece.text.find(c.logged) == std::string::npos) continue;
      EXPECT_NE('\n', piece.text.back()) << c.name << ": the text is the line, no line feed";
    }
    // The next case must start from whole files, or its refusal could have this case's cause.
    WriteFile(dir_.File(c.file), keep);
  }
}

// The converted networks keep the transform in float, give the weighted
// layers the asked kind, stay close to the float forward pass, and survive
// a QuantNnet round trip unchanged.
TEST_F(Nnet1Triple, PrecisionTextConvertsFloatNetworks) {
  struct Case {
    const char* precision;
    int32_t matrix_type;
    float tolerance;
  };
  // The precision text must match exactly: "16bit " with a space at the end and "16BIT" both leave
  // the network in float. The tolerance grows as the weights get coarser, from 1e-4 for float to
  // 0.1 for uint8.
  const Case cases[] = {
      {"16bit", kXnnMatrixInt16, 0.02f}, {"8bit", kXnnMatrixUint8, 0.1f},
      {"32bit", kXnnMatrixFloat, 1e-4f}, {"16bit ", kXnnMatrixFloat, 1e-4f},
      {"16BIT", kXnnMatrixFloat, 1e-4f},
  };
  for (const Case& c : cases) {
    std::unique_ptr<xnnNetwork> net = loadNnet1Files(Base(), c.precision, true);
    ASSERT_EQ(LayerTypes(*net),
              (std::vector<int32_t>{kXnnNormalizationLayer, kXnnSigmoidLayer, kXnnLogSoftmaxLayer}))
        << c.precision;
    EXPECT_EQ(net->Layer(0)->MatrixType(), kXnnMatrixFloat);
    EXPECT_EQ(net->Layer(1)->MatrixType(), c.matrix_type) << c.precision;
    EXPECT_EQ(net->Layer(2)->MatrixType(), c.matrix_type) << c.precision;
    const float error = MaxError(*net);
    EXPECT_LT(error, c.tolerance) << c.precision;
    if (c.matrix_type == kXnnMatrixFloat) continue;
    // The upper bound alone would also pass for a network left in float, so some error is required
    // as well.
    EXPECT_GT(error, 0.0f) << c.precision << " weights were not quantised";

    std::ostringstream stored;
    WriteQuantNnet(*net, stored, c.matrix_type == kXnnMatrixInt16 ? 16 : 8);
    WriteFile(dir_.File("quant.bin"), stored.str());
    // A quantised network is never converted again; stored uint8 weights
    // lack their minimum and scale and are refused.
    redezur::testing::LogCapture log;
    // Asking for "8bit" on a stored 16-bit network shows that the request is ignored: the layers
    // must come back as int16.
    std::unique_ptr<xnnNetwork> back = loadKaldiWithPrecision(dir_.File("quant.bin"), "8bit");
    if (c.matrix_type == kXnnMatrixUint8) {
      EXPECT_TRUE(back->Empty());
      EXPECT_TRUE(log.Contains("stores no min and scale")) << log.Text();
      continue;
    }
    ASSERT_EQ(LayerTypes(*back), LayerTypes(*net));
    EXPECT_EQ(back->Layer(1)->MatrixType(), c.matrix_type);
    // The stored codes are read back as they were, so the error must be the same to the last bit.
    EXPECT_EQ(MaxError(*back), error) << c.precision;
  }
}

// The conversion copies layers in order and gives up at the LSTM layer. The output then holds just
// the normalisation layer and the linear layer after it is not reached, so a caller must check the
// result before using the output.
TEST(Quantize, UnsupportedLayerStopsTheConversion) {
  xnnNetwork in;
  in.Append(std::make_unique<xnnNormalizationLayer>());
  in.Append(std::make_unique<xnnLSTMLayer>());
  in.Append(std::make_unique<XnnLinearLayer<F>>());
  xnnNetwork out;
  redezur::testing::LogCapture log;
  EXPECT_FALSE(quantizeFloat8(out, in));
  EXPECT_EQ(LayerTypes(out), std::vector<int32_t>{kXnnNormalizationLayer});
  EXPECT_TRUE(log.Contains("quantizeFloat8")) << log.Text();
  EXPECT_TRUE(log.Contains("unsupported layer type")) << log.Text();
}

TEST_F(Nnet1Triple, KaldiNetworkLoadsAndMatchesTheNumpyForwardPass) {
  const std::string path = dir_.File("model.nnet2");
  std::unique_ptr<xnnNetwork> net = loadKaldiWithPrecision(path, "32bit");
  ASSERT_EQ(LayerTypes(*net), (std::vector<int32_t>{kXnnSigmoidLayer, kXnnLogSoftmaxLayer}));
  const auto& out = static_cast<const xnnLogSoftmaxLayer<F>&>(*net->Layer(1));
  ASSERT_EQ(out.LogPrior().Rows(), 3u);
  EXPECT_NEAR(out.LogPrior().At(0, 0), std::log(0.1f), 1e-6f);
  // This network has no normalisation layer, so its outputs are compared with a reference of their
  // own.
  EXPECT_LT(MaxError(*net, Floats(ReadFile(dir_.File("expected2.f32")))), 1e-4f);

  // Every proper prefix that cuts a component is refused; a file cut right
  // after "</Nnet>" has no priors and still loads.
  const std::string whole = ReadFile(path);
  // "</Nnet> " is 8 bytes with its space, so this is the one length that ends right after the
  // complete token. One byte less lacks the space and is refused.
  const size_t end_of_net = whole.find("</Nnet> ") + 8;
  redezur::testing::LogCapture log;
  for (size_t n = 0; n < whole.size(); ++n) {
    WriteFile(path, whole.substr(0, n));
    std::unique_ptr<xnnNetwork> cut = loadKaldiWithPrecision(path, "32bit");
    if (n == end_of_net) {
      ASSERT_EQ(cut->Size(), 2u);
      EXPECT_EQ(static_cast<const xnnLogSoftmaxLayer<F>&>(*cut->Layer(1)).LogPrior().Rows(), 0u);
    } else {
      EXPECT_TRUE(cut->Empty()) << "cut at " << n;
    }
  }
}

// A small nnet2 stream: affine 2 -> 4, then `middle`, affine 2 -> 3,
// softmax.
std::string Nnet2With(const std::string& middle, int32_t components) {
  std::ostringstream os;
  os.put('\0');
  os.put('B');
  WriteToken(os, true, "<Nnet>");
  WriteToken(os, true, "<NumComponents>");
  WriteBasicType(os, true, components);
  WriteToken(os, true, "<Components>");
  // The rows are the outputs and the columns the inputs, so affine(4, 2) takes 2 values, gives 4
  // and writes 8 weights as 32 bytes. All weights are 0.5 and all biases 0.25, since only the
  // structure matters here.
  auto affine = [&os](int32_t rows, int32_t cols) {
    WriteToken(os, true, "<FixedAffineComponent>");
    WriteToken(os, true, "<LinearParams>");
    WriteToken(os, true, "FM");
    WriteBasicType(os, true, rows);
    WriteBasicType(os, true, cols);
    const std::vector<float> w(static_cast<size_t>(rows * cols), 0.5f);
    os.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size() * 4));
    WriteToken(os, true, "<BiasParams>");
    WriteToken(os, true, "FV");
    WriteBasicType(os, true, rows);
    const std::vector<float> b(static_cast<size_t>(rows), 0.25f);
    os.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size() * 4));
    WriteToken(os, true, "</FixedAffineComponent>");
  };
  affine(4, 2);
  // The middle part has to turn 4 values into 2 for the network to fit together. It may contain
  // zero bytes, which a std::string writes in full.
  os << middle;
  affine(3, 2);
  WriteToken(os, true, "<SoftmaxComponent>");
  WriteToken(os, true, "</SoftmaxComponent>");
  WriteToken(os, true, "</Components>");
  WriteToken(os, true, "</Nnet>");
  return os.str();
}

// Nothing is checked here, so sizes and powers that the loader must refuse can be written as well.
std::string Pnorm(int32_t in, int32_t out, float p) {
  std::ostringstream os;
  WriteToken(os, true, "<PnormComponent>");
  WriteToken(os, true, "<InputDim>");
  WriteBasicType(os, true, in);
  WriteToken(os, true, "<OutputDim>");
  WriteBasicType(os, true, out);
  WriteToken(os, true, "<P>");
  WriteBasicType(os, true, p);
  WriteToken(os, true, "</PnormComponent>");
  return os.str();
}

TEST(KaldiNetwork, ComponentsAreCheckedAsTheyAreRead) {
  struct Case {
    const char* name;
    std::string middle;
    int32_t components;
    std::vector<int32_t> types;  // empty: refused
    const char* logged;
  };
  // The good p-norm reduces 4 values to 2 in groups of 2, which is impossible for 3 outputs.
  // "component count" announces 4 components but writes 3, so the reader takes the closing token
  // for a component. The rectifier is merged into the first affine layer and keeps its 4 outputs,
  // so the next affine, now layer 1, does not fit with its 2 inputs.
  const Case cases[] = {
      {"p-norm", Pnorm(4, 2, 2.0f), 4, {kXnnLinearLayer, kXnnPnormLayer, kXnnLogSoftmaxLayer}, ""},
      {"p-norm groups", Pnorm(4, 3, 2.0f), 4, {}, "vdim and udim mismatch 4 vs. 3"},
      {"p-norm p", Pnorm(4, 2, 3.0f), 4, {}, "only support p = 0 / 1.0 / 2.0"},
      {"unknown", "<FancyComponent> ", 4, {}, "Unknown token FancyComponent"},
      {"component count", "", 4, {}, "Unknown token /Components"},
      {"rectifier",
       "<RectifiedLinearComponent> </RectifiedLinearComponent> ",
       4,
       {},
       "layer 1 of type 4 takes 2 inputs but layer 0 gives 4"},
  };
  for (const Case& c : cases) {
    std::istringstream is(Nnet2With(c.middle, c.components));
    xnnNetwork net;
    int32_t precision = 0;
    redezur::testing::LogCapture log;
    const bool ok = loadKaldiStream(net, is, &precision);
    // An empty type list stands for a refusal, so the same line checks both outcomes.
    EXPECT_EQ(ok, !c.types.empty()) << c.name << ": " << log.Text();
    if (ok) {
      EXPECT_EQ(LayerTypes(net), c.types) << c.name;
      EXPECT_EQ(precision, 32);
    }
    // The accepted case has an empty text here and so asks for no particular message.
    EXPECT_TRUE(log.Contains(c.logged)) << c.name << ": " << log.Text();
  }
}

TEST(PriorText, PriorsSummingBelowOneBecomeZero) {
  xnnNetwork net;
  auto out = std::make_unique<xnnLogSoftmaxLayer<F>>();
  // The layer needs 3 outputs because the number of priors is checked against them.
  out->Weight().Resize(2, 3);
  out->Bias().Resize(3, 1);
  net.Append(std::move(out));
  // These sum to 0.6. They are not scaled up to one; the load succeeds and each log prior becomes
  // 0.
  std::istringstream is("[ 0.1 0.2 0.3 ]\n");
  ASSERT_TRUE(loadPriorStream(net, is));
  const auto& layer = static_cast<const xnnLogSoftmaxLayer<F>&>(*net.Layer(0));
  ASSERT_EQ(layer.LogPrior().Rows(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layer.LogPrior().At(i, 0), 0.0f);
}

// The loader returns an empty network and not a null pointer, so the result can be queried without
// a check.
TEST(LoadKaldi, MissingFileGivesAnEmptyNetworkAndNamesThePath) {
  redezur::testing::LogCapture log;
  EXPECT_TRUE(loadKaldiWithPrecision("/nonexistent/model.bin", "16bit")->Empty());
  EXPECT_TRUE(log.Contains("error opening /nonexistent/model.bin")) << log.Text();
}

TEST(QuantNnet, RefusedRecordsStopTheReading) {
  struct Case {
    int32_t type;
    int32_t matrix_type;
    const char* logged;
  };
  // The numbers in the expected messages are the layer type and matrix type that are written into
  // the record below.
  const Case cases[] = {
      {kXnnBlockSoftmaxLayer, kXnnMatrixFloat, "unknown layer type 12 or matrix type 0"},
      {kXnnLSTMLayer, kXnnMatrixInt16, "layer type10matrix type1unsupported yet"},
      {kXnnLinearLayer, 3, "unknown layer type 1 or matrix type 3"},
      {kXnnSigmoidLayer, kXnnMatrixUint8, "layer type 2 with uint8 weights stores no min"},
  };
  for (const Case& c : cases) {
    xnnNetwork net;
    // The network starts with a transform layer and the payload's first record is another one. The
    // size of 1 at the end shows that the stored one is not added beside it.
    net.Append(std::make_unique<xnnNormalizationLayer>());
    ByteBuffer payload;
    // The payload is a layer count followed by the records, each with its layer type, its matrix
    // type and then its body.
    payload.Append(int32_t{2});
    payload.Append(int32_t{kXnnNormalizationLayer});
    payload.Append(int32_t{kXnnMatrixFloat});
    xnnNormalizationLayer().Serialize(payload);
    payload.Append(c.type);
    // No body follows, so the refusal has to come from these two numbers.
    payload.Append(c.matrix_type);
    redezur::testing::LogCapture log;
    EXPECT_FALSE(DeserializeNetwork(net, payload));
    EXPECT_EQ(net.Size(), 1u) << "the layer before the refused record stays";
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST(ReviseNetConfigs, AddsLookAheadAndRunsLayersBelowTheLastMemoryLayerOnce) {
  auto cfsmn = [] {
    auto layer = std::make_unique<xnnCFSMNLayer<F>>();
    // Two columns of right taps let each of these layers look 2 frames ahead.
    F left(3, 2);
    F right(3, 2);
    EXPECT_TRUE(layer->SetTaps(left, right, 2, 2, 1, 1, 3));
    // Per-block running is switched on beforehand, so the false expected for the first memory
    // layer shows that the revision turned it off.
    layer->SetPerBlock(true);
    return layer;
  };
  xnnNetwork net;
  net.Append(std::make_unique<xnnNormalizationLayer>());
  net.Append(cfsmn());
  net.Append(cfsmn());
  net.Append(std::make_unique<XnnLinearLayer<F>>());
  net.Append(std::make_unique<XnnSoftmaxLayer<F>>());
  int32_t pair[2] = {8, 8};
  ReviseNetConfigs(net, pair);
  // The first number grows by the look-ahead of both memory layers, 8 + 2 + 2 = 12, and the second
  // stays as it was.
  EXPECT_EQ(pair[0], 12);
  EXPECT_EQ(pair[1], 8);
  // The last memory layer is at place 2. It and the layers above it run per block, while the two
  // below it run once, although one of them is a memory layer too.
  const bool per_block[] = {false, false, true, true, true};
  for (size_t i = 0; i < net.Size(); ++i) EXPECT_EQ(net.Layer(i)->PerBlock(), per_block[i]) << i;

  // A memory layer in place 0 is never the one searched for.
  xnnNetwork first;
  first.Append(cfsmn());
  first.Append(std::make_unique<XnnLinearLayer<F>>());
  int32_t other[2] = {4, 4};
  ReviseNetConfigs(first, other);
  EXPECT_TRUE(first.Layer(0)->PerBlock());
  EXPECT_TRUE(first.Layer(1)->PerBlock());

  xnnNetwork empty;
  redezur::testing::LogCapture log;
  // With no layers to look at, the call only has to report the problem and return.
  ReviseNetConfigs(empty, other);
  EXPECT_TRUE(log.Contains("layer size illegal"));
}

}  // namespace
}  // namespace deradudo
