/*
 * Tests the small neural network library from single layers up to complete networks. Model files
 * are text lines of integers that carry float bit patterns. read_int_lines loads them, flnet_build
 * checks them and creates the layers, and flnet_forward runs one frame at a time, with results
 * compared to references from a Python script. The single-layer tests go through the flayer_ops
 * function table, in the order create, bind, set parameters, forward, free. Others cover the
 * activations, the logged descriptions and the models the builder must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "aec/dtd/flayer_activation.h"
#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_layers.h"
#include "aec/dtd/flnet.h"
#include "aec/dtd/read_int_lines.h"
#include "redezur/log.h"
#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

// Runs the generator script once, on the first call, and keeps its directory until the process
// ends. The path is empty if the script failed, so the caller asserts on it first.
const std::string& FixtureDir() {
  static testing::TempDir* dir = new testing::TempDir();
  static const std::string path = [] {
    std::string script = std::string(REDEZUR_SOURCE_DIR) + "/tests/aec/dtd/flayer_fixture_gen.py";
    return testing::RunCommand({"/usr/bin/python3", script, dir->path()}) == 0 ? dir->path()
                                                                               : std::string();
  }();
  return path;
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  std::string bytes = testing::ReadFile(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A model value array read from its text file, owning the values.
struct ModelValues {
  int32_t* values = nullptr;
  int64_t count = 0;
  ~ModelValues() { std::free(values); }
  // The integers are float bit patterns, so the storage is reinterpreted. Converting the values
  // would turn 1065353216 into about 1.07e9 instead of 1.0.
  float* floats() { return reinterpret_cast<float*>(values); }
};

// Owns the row storage of an fl_matrix that is itself held by value. The forward calls take its
// address.
struct Matrix {
  fl_matrix m{};
  Matrix(int rows, int len) { EXPECT_EQ(kFlOk, fl_matrix_create(rows, len, false, &m)); }
  ~Matrix() { fl_matrix_free(&m); }
};

TEST(FlayerTest, NetworksMatchTorchAndNumpy) {
  ASSERT_FALSE(FixtureDir().empty()) << "torch generator did not run";
  const char* names[] = {"dense_gru",  "dense_act0",    "dense_act1",    "dense_act2",
                         "dense_act3", "dense_act4",    "dense_act5",    "fsmn_stack",
                         "attention",  "seqfsmn_fused", "seqfsmn_plain", "fsmnsele"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string base = FixtureDir() + "/" + name;
    ModelValues mv;
    ASSERT_EQ(kFlOk, read_int_lines((base + ".txt").c_str(), &mv.count, &mv.values));
    flnet* net = nullptr;
    ASSERT_EQ(kFlOk, flnet_build(1, 1, mv.floats(), mv.count, &net));
    // The count covers the header and layer records as well as the weights, so it equals the
    // number of values in the file.
    EXPECT_EQ(mv.count, flnet_param_count(net));
    const flayer_ops& last = net->slots[net->layer_count - 1].ops;
    // The row count comes from the last layer, because a network may merge its input channels and
    // return fewer rows than it takes.
    const int out_rows = last.numouts(last.object);
    const int chs = net->channels;
    const int din = flnet_input_dim(net);
    const int dout = flnet_output_dim(net);
    const std::vector<float> x = ReadRaw<float>(base + ".in");
    const std::vector<double> ref = ReadRaw<double>(base + ".ref");
    // The input is ordered by frame, then channel, then feature. The reference has the same order,
    // with output rows in place of channels.
    const size_t frames = x.size() / (chs * din);
    ASSERT_EQ(frames * out_rows * dout, ref.size());
    Matrix in(chs, din), out(out_rows, dout);
    double worst = 0;
    for (size_t t = 0; t < frames; ++t) {
      for (int c = 0; c < chs; ++c) {
        std::memcpy(in.m.row[c], &x[(t * chs + c) * din], din * sizeof(float));
      }
      // Frames must be fed in order, since recurrent and memory layers carry state from one call
      // to the next.
      flnet_forward(net, &in.m, &out.m);
      for (int r = 0; r < out_rows; ++r) {
        for (int j = 0; j < dout; ++j) {
          worst = std::max(worst, std::fabs(out.m.row[r][j] - ref[(t * out_rows + r) * dout + j]));
        }
      }
    }
    EXPECT_LT(worst, 2e-5);
    flnet_free(net);
  }
}

TEST(FlayerTest, TanhApproximation) {
  // From 8 upwards the result is expected to be exactly 1. The true tanh(8) is about 2e-7 below
  // that, well within the 1e-5 bound of the sweep, which runs to 9 on both sides to include this
  // region. NaN must give -1 instead of spreading.
  EXPECT_EQ(1.0f, tanh_approx(8.0f));
  EXPECT_EQ(-1.0f, tanh_approx(-8.0f));
  EXPECT_EQ(-1.0f, tanh_approx(std::numeric_limits<float>::quiet_NaN()));
  const float t1 = static_cast<float>(std::tanh(0.04));
  EXPECT_EQ(t1, tanh_approx(0.04f));
  EXPECT_EQ(-t1, tanh_approx(-0.04f));
  double worst = 0;
  for (float x = -9.0f; x <= 9.0f; x += 0.00137f) {
    worst = std::max(worst, std::fabs(tanh_approx(x) - std::tanh(static_cast<double>(x))));
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(FlayerTest, ActivationEdges) {
  fl_activation a;
  // Types 0 to 5 are in use, so 6 and -1 are the nearest values outside the range.
  EXPECT_EQ(kFlInvalid, activation_create(6, &a));
  EXPECT_EQ(kFlInvalid, activation_create(-1, &a));
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t type;
    std::vector<float> in, want;
  };
  // The softmax case with inputs 0 and ln 3 has exponentials 1 and 3, which divided by their sum 4
  // give 0.25 and 0.75. ReLU must turn NaN into 0, and an empty vector must be accepted.
  const Case cases[] = {
      {kFlRelu, {-1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}, {0.0f, 2.0f, 0.0f}},
      // exponentials that sum below 1e-6 stay unnormalised
      {kFlSoftmax, {-inf, -inf}, {0.0f, 0.0f}},
      {kFlLogSoftmax, {-inf, -inf}, {0.0f, 0.0f}},
      {kFlSoftmax, {0.0f, std::log(3.0f)}, {0.25f, 0.75f}},
      {kFlSoftmax, {}, {}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kFlOk, activation_create(c.type, &a));
    std::vector<float> v = c.in;
    activation_apply_n(&a, v.data(), static_cast<int32_t>(v.size()));
    ASSERT_EQ(c.want.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(c.want[i], v[i], 1e-6) << c.type << " " << i;
  }
}

TEST(FlayerTest, DenseRowsArePaddedToFourFloats) {
  fl_dense* d = nullptr;
  ASSERT_EQ(kFlOk, dense_create(1, 5, 2, 0, kFlLinear, &d));
  flayer_ops ops;
  dense_bind_ops(d, &ops);
  // Five inputs round up to a row of eight floats, and there is no bias, so two outputs need 2 * 8
  // = 16 parameters.
  ASSERT_EQ(16, ops.numparams(d));  // 2 rows of 8 floats
  std::vector<float> p(16, 0.0f);
  for (int k = 0; k < 5; ++k) {
    p[k] = 1.0f;              // row 0 sums the input
    p[8 + k] = float(k + 1);  // row 1 starts 8 floats in
  }
  p[5] = p[6] = p[7] = 100.0f;  // padding never reaches a result
  ops.setparams(d, p.data());
  Matrix in(1, 5), out(1, 2);
  for (int k = 0; k < 5; ++k) in.m.row[0][k] = 1.0f;
  ops.forward(d, &in.m, &out.m);
  EXPECT_EQ(5.0f, out.m.row[0][0]);
  // Row 1 holds the weights 1 to 5 and all inputs are 1, so the sum is 15. Had the second row been
  // read from offset 5 instead of 8, padding values of 100 would have entered it.
  EXPECT_EQ(15.0f, out.m.row[0][1]);
  ops.free(d);
}

TEST(FlayerTest, GruBiasFoldingIsIdempotent) {
  fl_gru* g = nullptr;
  ASSERT_EQ(kFlOk, gru_create(1, 3, 2, kFlTanh, &g));
  flayer_ops ops;
  gru_bind_ops(g, &ops);
  std::vector<float> p(static_cast<size_t>(ops.numparams(g)));
  // Multiplying by 7 modulo 11 steps through eleven values from -0.5 to 0.5, so neighbouring
  // weights differ and the result repeats from run to run.
  for (size_t i = 0; i < p.size(); ++i) p[i] = 0.1f * static_cast<float>((i * 7) % 11) - 0.5f;
  Matrix in(1, 3), out(1, 2);
  in.m.row[0][0] = 0.3f;
  in.m.row[0][1] = -0.7f;
  in.m.row[0][2] = 0.9f;
  ops.setparams(g, p.data());
  ops.forward(g, &in.m, &out.m);
  const float once[2] = {out.m.row[0][0], out.m.row[0][1]};
  // The forward call left its output in the recurrent state. Without the reset the second run
  // would start from there, and the exact comparison below would be meaningless.
  ops.reset(g);
  ops.setparams(g, p.data());  // the recurrent gate biases are already folded
  ops.forward(g, &in.m, &out.m);
  EXPECT_EQ(once[0], out.m.row[0][0]);
  EXPECT_EQ(once[1], out.m.row[0][1]);
  ops.free(g);
}

TEST(FlayerTest, FsmnLatencyAndPrint) {
  struct Case {
    int32_t rorder;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "FSMN\nnumchs = 1\ndims = 2\nlorder = 2\nrorder = 0\nnumparams = 8\n"},
        Case{2, "FSMN\nnumchs = 1\ndims = 2\nlorder = 2\nrorder = 2\nnumparams = 16\n"}}) {
    fl_fsmn* f = nullptr;
    ASSERT_EQ(kFlOk, fsmn_create(1, 2, 2, c.rorder, 3, 3, &f));
    flayer_ops ops;
    fsmn_bind_ops(f, &ops);
    // A layer that looks rorder frames ahead cannot finish a frame until those frames have
    // arrived, so its latency equals rorder.
    EXPECT_EQ(c.rorder, ops.latency(f));
    // The description goes to the library's log, never to stdout.
    ::testing::internal::CaptureStdout();
    std::string described;
    {
      redezur::testing::LogCapture log;
      // The level must admit verbose messages before print is called, or the capture could miss
      // the description.
      logsdk::Log::SetLevel(logsdk::Log::kVerbose);
      ops.print(f);
      for (const auto& piece : log.Pieces()) described += piece.text + "\n";
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.text, described);
    // Unit coefficients: the output for frame t arrives rorder calls later
    // as the sum over the window.
    std::vector<float> p(static_cast<size_t>(ops.numparams(f)), 1.0f);
    ops.setparams(f, p.data());
    Matrix in(1, 2), out(1, 2);
    std::vector<float> got;
    for (int t = 1; t <= 5; ++t) {
      in.m.row[0][0] = float(t);
      in.m.row[0][1] = 0.0f;
      ops.forward(f, &in.m, &out.m);
      got.push_back(out.m.row[0][0]);
    }
    for (int t = 0; t < 5; ++t) {
      // With rorder 2 the fifth call outputs frame 3. Frames before 1 count as zero, which covers
      // the first calls, when there is no history yet.
      const int frame = t + 1 - c.rorder;  // value of the frame being output
      float want = frame >= 1 ? float(frame) : 0.0f;
      // The frame's own value is added once directly and once more as k = 0 of the left window.
      // For rorder 0 the fifth call gives 5 + (5 + 4) = 14, and for rorder 2 it gives 3 + (3 + 2)
      // + (4 + 5) = 17.
      for (int k = 0; k < 2; ++k) want += frame - k >= 1 ? float(frame - k) : 0.0f;
      for (int k = 1; k <= c.rorder; ++k) want += frame + k >= 1 ? float(frame + k) : 0.0f;
      EXPECT_EQ(want, got[t]) << "rorder " << c.rorder << " call " << t;
    }
    ops.free(f);
  }
}

TEST(FlayerTest, PrintTexts) {
  struct Case {
    // Creates a layer and binds it to the table. The table's object pointer is then the one handle
    // left to it, and the loop below frees the layer through it.
    std::function<void(flayer_ops*)> make;
    const char* text;
  };
  // The parameter counts include padding to four floats. The dense layer 5 -> 3 with bias has 3 *
  // 8 + 4 = 28, not the 18 values it uses.
  const Case cases[] = {
      {[](flayer_ops* o) {
         fl_dense* d = nullptr;
         dense_create(2, 5, 3, 1, kFlRelu, &d);
         dense_bind_ops(d, o);
       },
       "Dense\nnumchs = 2\ndimins = 5\ndimouts = 3\nhasbias = 1\nact = 1\nnumparams = 28\n"},
      {[](flayer_ops* o) {
         fl_gru* g = nullptr;
         gru_create(1, 3, 2, kFlTanh, &g);
         gru_bind_ops(g, o);
       },
       "GRU\nnumchs = 1\ndimins = 3\ndimouts = 2\nact = 2\nnumparams = 72\n"},
      {[](flayer_ops* o) {
         fl_maxpooling* p = nullptr;
         maxpooling_create(3, 7, &p);
         maxpooling_bind_ops(p, o);
       },
       "MaxPooling\nnumins = 3\ndims = 7\n"},
      {[](flayer_ops* o) {
         fl_attention* a = nullptr;
         attention_create(2, 1, 3, 4, 5, &a);
         attention_bind_ops(a, o);
       },
       "Attention\nnumins = 2\nnumouts = 1\ndimfeat = 3\ndimatt = 4\nattwsize = 10\n"
       "numparams = 24\n"},
      {[](flayer_ops* o) {
         fl_dfsmn* d = nullptr;
         dfsmn_create(1, 6, 8, 4, 2, 1, 2, &d);
         dfsmn_bind_ops(d, o);
       },
       "DFSMN\nnumchs = 1\ndimins = 6\ndimexpand = 8\ndimouts = 4\nlorder = 2\nrorder = 1\n"
       "numstacks = 2\nnumparams = 200\n"},
      {[](flayer_ops* o) {
         fl_seqfsmn* q = nullptr;
         seqfsmn_create(3, 5, 3, 2, 1, 2, 0, &q);
         seqfsmn_bind_ops(q, o);
       },
       "SequentialFSMN\nnumins = 3\nnumouts = 1\ndimlinear = 5\ndimproj = 3\nlorder = 2\n"
       "rorder = 1\nnumstacks = 2\nfusionlayer = 0\nnumparams = 128\n"},
      {[](flayer_ops* o) {
         fl_fsmnsele* f = nullptr;
         fsmnsele_create(2, 1, 4, 5, 3, 2, 1, &f);
         fsmnsele_bind_ops(f, o);
       },
       "FSMNSele\nnumins = 2\nnumouts = 1\ndimins = 4\ndimouts = 5\nlorder = 2\nrorder = 1\n"
       "numparams = 92\n"},
  };
  for (const Case& c : cases) {
    // Cleared first, so that a bind which set no object would be caught by the null check.
    flayer_ops ops{};
    c.make(&ops);
    ASSERT_NE(nullptr, ops.object);
    // The description goes to the library's log, never to stdout.
    ::testing::internal::CaptureStdout();
    std::string described;
    {
      redezur::testing::LogCapture log;
      logsdk::Log::SetLevel(logsdk::Log::kVerbose);
      ops.print(ops.object);
      // A captured piece carries no line end of its own, so one is added to match the expected
      // text.
      for (const auto& piece : log.Pieces()) described += piece.text + "\n";
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.text, described);
    ops.free(ops.object);
  }
}

// Writes a model value array as the text file would hold it.
std::vector<float> Values(std::vector<float> head, std::vector<std::vector<float>> records,
                          size_t params) {
  std::vector<float> v = head;
  // The header and each layer record are padded to ten values, and the weights follow as a run of
  // 0.01. A single dense layer 4 -> 2 without bias thus takes 10 + 10 + 8 = 28 values.
  v.resize(10, 0.0f);
  for (auto r : records) {
    r.resize(10, 0.0f);
    v.insert(v.end(), r.begin(), r.end());
  }
  v.resize(v.size() + params, 0.01f);
  return v;
}

TEST(FlayerTest, BuilderRefusesModelsThatCannotWork) {
  struct Case {
    const char* what;
    std::vector<float> values;
    // Added to the array length passed to the builder, so -1 claims one value fewer than the
    // buffer really holds.
    int64_t count_delta;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each entry breaks one rule. The header declares input width, output width and layer count, and
  // the records must agree with all three. In the chaining case the first layer gives 3 values
  // while the second expects 4, and the parameter count of 12 + 8 is right, so only the widths can
  // cause the refusal.
  const Case cases[] = {
      {"no layers", Values({1, 1, 4, 2, 0}, {}, 0), 0},
      {"unknown type 7", Values({1, 1, 4, 2, 1}, {{7, 0, 4, 2}}, 16), 0},
      {"records past the end", Values({1, 1, 4, 2, 2}, {{1, 0, 4, 2, 0, 0}}, 0), 0},
      {"parameters one short", Values({1, 1, 4, 2, 1}, {{1, 0, 4, 2, 0, 0}}, 8), -1},
      {"bad activation", Values({1, 1, 4, 2, 1}, {{1, 0, 4, 2, 0, 6}}, 8), 0},
      {"input width differs", Values({1, 1, 5, 2, 1}, {{1, 0, 4, 2, 0, 0}}, 8), 0},
      {"output width differs", Values({1, 1, 4, 3, 1}, {{1, 0, 4, 2, 0, 0}}, 8), 0},
      {"layers do not chain",
       Values({1, 1, 4, 2, 2}, {{1, 0, 4, 3, 0, 0}, {1, 0, 4, 2, 0, 0}}, 12 + 8), 0},
      {"NaN dimension", Values({1, 1, 4, 2, 1}, {{1, 0, nan, 2, 0, 0}}, 8), 0},
      {"huge dimension", Values({1, 1, 4, 2, 1}, {{1, 0, 4, 1e9f, 0, 0}}, 8), 0},
      {"fsmn without left order", Values({1, 1, 4, 4, 1}, {{4, 0, 4, 0, 0}}, 0), 0},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    // A marker that is never dereferenced. It shows that a refused build leaves the caller's
    // pointer untouched.
    flnet* net = reinterpret_cast<flnet*>(0x1);
    EXPECT_EQ(kFlInvalid, flnet_build(1, 1, v.data(), int64_t(v.size()) + c.count_delta, &net))
        << c.what;
    EXPECT_EQ(reinterpret_cast<flnet*>(0x1), net) << c.what;
  }
  // The same shape with nothing wrong must build, which shows that the refusals above come from
  // the faults and not from the layout that Values produces.
  std::vector<float> good = Values({1, 1, 4, 2, 1}, {{1, 0, 4, 2, 0, 0}}, 8);
  flnet* net = nullptr;
  ASSERT_EQ(kFlOk, flnet_build(1, 1, good.data(), int64_t(good.size()), &net));
  EXPECT_EQ(int64_t(good.size()), flnet_param_count(net));
  flnet_free(net);
}

TEST(FlayerTest, ReadIntLines) {
  testing::TempDir dir;
  const std::string path = dir.File("model.txt");
  std::string long_line(999, '7');
  // Comment lines and blank lines, with or without a carriage return, give no value. Leading
  // spaces and a plus sign are accepted and parsing stops at the first other character, so "  +3x"
  // is 3 and "abc" is 0. 4294967295 keeps its low 32 bits and reads as -1.
  testing::WriteFile(
      path, "# header\n\n12\r\n-7\n  +3x\nabc\n4294967295\n#-5\n" + long_line + "42\n\r\n");
  int64_t count = 0;
  int32_t* values = nullptr;
  ASSERT_EQ(kFlOk, read_int_lines(path.c_str(), &count, &values));
  // The 1001-character line is two pieces: 999 sevens, then "42".
  const std::vector<int32_t> want = {12, -7, 3, 0, -1, parse_int_piece(long_line.c_str()), 42};
  // The expected value for the 999 sevens comes from parse_int_piece itself, so this checks where
  // the long line is split and not what an oversized number becomes.
  ASSERT_EQ(int64_t(want.size()), count);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], values[i]) << i;
  std::free(values);
  EXPECT_EQ(kFlInvalid, read_int_lines(nullptr, &count, &values));
  EXPECT_EQ(kFlInvalid, read_int_lines("", &count, &values));
  EXPECT_EQ(kFlInvalid, read_int_lines(dir.File("absent").c_str(), &count, &values));
}

}  // namespace
}  // namespace aec
}  // namespace redezur
