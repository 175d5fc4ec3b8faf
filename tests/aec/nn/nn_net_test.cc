/*
 * Runs small networks through the nn_net_* C interface and checks the frames, delays and error
 * codes that come back. LoadSection writes a NetSection to disk behind a header and loads it as a
 * model; a NetHarness then steps a net over that model with a frame limit per call. The larger
 * networks come from the fixture directory together with reference output. Nets keep history
 * between calls, so frames have to be fed in order, and a model has to outlive the harness that
 * uses it.
 */
#include "aec/nn/nn_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_fixtures.h"
#include "aec/nn/nn_model_bytes.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

using testing::ModelBytes;
using testing::NetHarness;
using testing::NetSection;

// Frees a loaded model even when a failed ASSERT returns from the test early. unique_ptr skips the
// deleter for a null pointer, so a failed load needs no special case.
struct ModelDeleter {
  void operator()(nn_model* m) const { nn_model_free(m); }
};
using ModelPtr = std::unique_ptr<nn_model, ModelDeleter>;

// Gives every section a file of its own: the static counter makes the names net1, net2 and so on
// across all tests in the process. The result is what nn_model_load returned, null included.
ModelPtr LoadSection(const NetSection& s, int32_t format = 16) {
  static testing::TempDir dir;
  static int n = 0;
  ModelBytes b;
  b.Header("t", format, 0, 1);
  s.AppendTo(&b, format != kNnAllFloatFormat);
  std::string path = dir.File("net" + std::to_string(++n));
  testing::WriteFile(path, b.str());
  return ModelPtr(nn_model_load(path.c_str()));
}

// Skip source, FSMN (left 1 x 1, right 1 x order, zero taps), skip add on
// width dim: the output is the input `order` frames back, twice.
NetSection DelayedDouble(int dim, int order) {
  NetSection s;
  s.input_dim = dim;
  s.layer_count = 3;
  s.types = {13, 12, 14};
  s.dims = {dim, dim, dim, dim};
  s.fsmn = {1, 1, 1, order};
  s.shifts = {14, 14};
  // One coefficient per column for the left tap and for each right tap, so 4 columns with order 2
  // make 12. With all of them zero the FSMN passes just its centre frame; the skip add puts the
  // same frame on top, hence the doubling.
  s.coefs.assign(static_cast<size_t>(dim) * (1 + order), 0);
  return s;
}

// One float linear layer (type 4) with identity weights.
NetSection FloatIdentity(int dim) {
  NetSection s;
  s.input_dim = dim;
  s.layer_count = 1;
  s.types = {4};
  s.dims = {dim, dim};
  for (int j = 0; j < dim; ++j) {
    for (int k = 0; k < dim; ++k) {
      // Weights are raw bytes, so each float is appended in the machine's own byte order. Row j
      // has its 1 in column j, and a width of 3 comes to 9 floats or 36 bytes.
      float w = j == k ? 1.0f : 0.0f;
      const auto* p = reinterpret_cast<const uint8_t*>(&w);
      s.weights.insert(s.weights.end(), p, p + 4);
    }
  }
  return s;
}

struct FixtureCase {
  std::string name;
  int in = 0, out = 0, total = 0, per_call = 0, delay = 0;
};

// Reads records until one does not parse completely. A manifest that cannot be opened gives an
// empty list, which the caller has to reject, or its loop would pass without running anything.
std::vector<FixtureCase> Manifest() {
  std::vector<FixtureCase> cases;
  std::ifstream in(testing::NnFixtureDir() + "/manifest.txt");
  FixtureCase c;
  while (in >> c.name >> c.in >> c.out >> c.total >> c.per_call >> c.delay) cases.push_back(c);
  return cases;
}

// Runs a generated network block by block; the produced frames must match
// numpy's float forward within what 15-bit mantissas allow.
TEST(NnNetTest, GeneratedNetworksMatchFloatReference) {
  ASSERT_FALSE(testing::NnFixtureDir().empty()) << "numpy generator did not run";
  const std::vector<FixtureCase> cases = Manifest();
  ASSERT_FALSE(cases.empty());
  const std::string dir = testing::NnFixtureDir();
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPtr model(nn_model_load((dir + "/" + c.name + ".model").c_str()));
    ASSERT_NE(nullptr, model);
    ASSERT_EQ(kNnModelUsable, nn_model_check(model.get()));
    EXPECT_EQ(c.in, nn_model_input_dim(model.get()));
    EXPECT_EQ(c.out, nn_model_output_dim(model.get()));
    const std::vector<float> x = testing::ReadRaw<float>(dir + "/" + c.name + ".in");
    const std::vector<double> ref = testing::ReadRaw<double>(dir + "/" + c.name + ".ref");
    NetHarness h(model.get(), c.per_call);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(c.delay, nn_net_delay(h.net()));
    std::vector<float> got;
    // Walks the input in full blocks, so total has to be a multiple of per_call: with 10 frames
    // and blocks of 4, the third call would ask for frames 8 to 11.
    for (int t = 0; t < c.total; t += c.per_call) {
      ASSERT_EQ(0, h.Run(&x[static_cast<size_t>(t) * c.in], 0, kNnInputFloat, c.per_call, &got));
    }
    ASSERT_EQ(ref.size(), got.size());
    // Output frames share one exponent, so small values carry the error of
    // the largest value of their frame.
    double worst = 0;
    for (size_t f = 0; f < ref.size() / c.out; ++f) {
      // Starting the peak at 1.0 judges quiet frames by absolute error and louder ones relative to
      // their largest value. An error of 0.004 in a frame that peaks at 4 counts as 0.001 and
      // passes.
      double peak = 1.0;
      for (int j = 0; j < c.out; ++j) peak = std::max(peak, std::fabs(ref[f * c.out + j]));
      for (int j = 0; j < c.out; ++j) {
        const size_t i = f * c.out + j;
        worst = std::max(worst, std::fabs(got[i] - ref[i]) / peak);
      }
    }
    EXPECT_LT(worst, 2e-3);
  }
}

// The same network fed int32 frames with fractional bits gives the same
// result as float frames.
TEST(NnNetTest, FixedInputKindMatchesFloatInput) {
  ASSERT_FALSE(testing::NnFixtureDir().empty());
  const std::string dir = testing::NnFixtureDir();
  ModelPtr model(nn_model_load((dir + "/fixed_stack.model").c_str()));
  ASSERT_NE(nullptr, model);
  ASSERT_NE(nullptr, model->input_norm->offset);
  const std::vector<float> x = testing::ReadRaw<float>(dir + "/fixed_stack.in");
  const int dim = nn_model_input_dim(model.get());
  std::vector<int32_t> xi(x.size());
  // The factor is 2^20, matching the 20 fractional bits passed to Run below: 0.5 becomes 524288.
  // At this scale an int32 has room for magnitudes below 2048.
  for (size_t i = 0; i < x.size(); ++i) xi[i] = static_cast<int32_t>(std::lround(x[i] * 1048576.0));
  NetHarness a(model.get(), 1), b(model.get(), 1);
  std::vector<float> from_float, from_fixed;
  for (size_t t = 0; t * dim < x.size(); ++t) {
    ASSERT_EQ(0, a.Run(&x[t * dim], 0, kNnInputFloat, 1, &from_float));
    ASSERT_EQ(0, b.Run(&xi[t * dim], 20, kNnInputFixed, 1, &from_fixed));
  }
  ASSERT_EQ(from_float.size(), from_fixed.size());
  for (size_t i = 0; i < from_float.size(); ++i) EXPECT_NEAR(from_float[i], from_fixed[i], 2e-3);
}

TEST(NnNetTest, RunArgumentsAndFrameBounds) {
  ModelPtr model = LoadSection(FloatIdentity(3));
  ASSERT_NE(nullptr, model);
  NetHarness h(model.get(), 4);
  ASSERT_TRUE(h.ok());
  std::vector<float> x(5 * 3, 0.25f);
  nn_output out{};
  struct Case {
    int frames;
    int kind;
    int expect;
  };
  // With a limit of four frames per call, 4 runs while 5 and 0 are refused for their count. The
  // last two cases pass a valid count of 1, so their error comes from the input kind alone.
  for (const Case& c : {Case{4, kNnInputFloat, kNnOk}, Case{5, kNnInputFloat, kNnBadFrameCount},
                        Case{0, kNnInputFloat, kNnBadFrameCount}, Case{1, 1, kNnRunFailed},
                        Case{1, 4, kNnRunFailed}}) {
    EXPECT_EQ(c.expect, nn_net_run(h.net(), x.data(), 0, c.kind, c.frames, &out)) << c.frames;
  }
  EXPECT_EQ(kNnNullArgument, nn_net_run(nullptr, x.data(), 0, kNnInputFloat, 1, &out));
  EXPECT_EQ(kNnNullArgument, nn_net_run(h.net(), nullptr, 0, kNnInputFloat, 1, &out));
  EXPECT_EQ(kNnNullArgument, nn_net_run(h.net(), x.data(), 0, kNnInputFloat, 1, nullptr));
  EXPECT_EQ(kNnNullArgument, nn_net_reset(nullptr));
  EXPECT_EQ(0, nn_net_delay(nullptr));
}

TEST(NnNetTest, SizeQueriesAndCreateRefuseBadArguments) {
  ModelPtr good = LoadSection(FloatIdentity(3));
  NetSection bad_section = FloatIdentity(3);
  // One byte short of the 36 that a 3 x 3 float layer takes. The file still loads, so it is the
  // size queries and create that have to turn the model down.
  bad_section.weights.pop_back();
  ModelPtr bad = LoadSection(bad_section);
  ASSERT_NE(nullptr, good);
  ASSERT_NE(nullptr, bad);
  EXPECT_GT(nn_net_arena_size(good.get(), 1, 1), 0);
  EXPECT_GT(nn_net_state_size(good.get(), 1, 1), 0);
  EXPECT_GT(nn_net_state_size(good.get(), 8, 1), nn_net_state_size(good.get(), 1, 1));
  EXPECT_EQ(0, nn_net_arena_size(nullptr, 1, 1));
  EXPECT_EQ(0, nn_net_arena_size(good.get(), 0, 1));
  EXPECT_EQ(0, nn_net_arena_size(good.get(), 1, 0));
  EXPECT_EQ(0, nn_net_arena_size(bad.get(), 1, 1));
  EXPECT_EQ(0, nn_net_state_size(bad.get(), 1, 1));
  std::vector<uint8_t> arena(4096, 0);
  // A marker address that is compared but not dereferenced; it shows that a refused create leaves
  // the caller's pointer as it was.
  nn_net* net = reinterpret_cast<nn_net*>(0x1);
  // With nowhere to store the net, create hands the arena pointer back unmoved, while a null or
  // unusable model gives null. A non-null result alone is therefore no proof of success.
  EXPECT_EQ(arena.data(), nn_net_create(nullptr, good.get(), arena.data(), 1, 1));
  EXPECT_EQ(nullptr, nn_net_create(&net, nullptr, nullptr, 1, 1));
  EXPECT_EQ(nullptr, nn_net_create(&net, bad.get(), arena.data(), 1, 1));
  EXPECT_EQ(reinterpret_cast<nn_net*>(0x1), net);
  EXPECT_EQ(kNnNullArgument, nn_net_state_init(nullptr, good.get(), arena.data()));
}

TEST(NnNetTest, FloatInputWithoutNormIsTruncatedToFifteenBits) {
  ModelPtr model = LoadSection(FloatIdentity(2));
  NetHarness h(model.get(), 1);
  ASSERT_TRUE(h.ok());
  // A float holds 1 + 2^-20 exactly but a 15-bit mantissa does not, so the low bit is dropped and
  // exactly 1.0 comes out. -0.75 needs few bits and passes unchanged.
  const float x[2] = {1.0f + std::ldexp(1.0f, -20), -0.75f};
  std::vector<float> y;
  ASSERT_EQ(0, h.Run(x, 0, kNnInputFloat, 1, &y));
  ASSERT_EQ(2u, y.size());
  EXPECT_EQ(1.0f, y[0]);
  EXPECT_EQ(-0.75f, y[1]);
}

TEST(NnNetTest, LookAheadWithholdsOutputAndResetStartsOver) {
  ModelPtr model = LoadSection(DelayedDouble(4, 2));
  ASSERT_NE(nullptr, model);
  NetHarness h(model.get(), 1);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(2, nn_net_delay(h.net()));
  auto frame = [](int t) {
    std::vector<float> f(4);
    for (int j = 0; j < 4; ++j) f[j] = 0.1f * (t + 1) - 0.05f * j;
    return f;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int t = 0; t < 6; ++t) {
      std::vector<float> y;
      int produced = -1;
      // The second round uses frames 10 to 15, so history left over from the first would give
      // wrong sums. The reset after round 0 is what makes the first two calls withhold output
      // again.
      std::vector<float> x = frame(t + 10 * round);
      ASSERT_EQ(0, h.Run(x.data(), 0, kNnInputFloat, 1, &y, &produced));
      if (t < 2) {
        EXPECT_EQ(0, produced) << t;
        continue;
      }
      ASSERT_EQ(1, produced) << t;
      // Output of call t is the FSMN's centre frame (input t - 2) plus the
      // skip path's copy of that same input.
      std::vector<float> want = frame(t - 2 + 10 * round);
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(2 * want[j], y[j], 1e-3) << t << " " << j;
    }
    EXPECT_EQ(0, nn_net_reset(h.net()));
  }
}

TEST(NnNetTest, SkipPathStaysAlignedWithBlocksAndStartUp) {
  // Blocks of three frames through a look-ahead of two: the first block
  // yields one frame, later ones three, all aligned with their inputs.
  ModelPtr model = LoadSection(DelayedDouble(2, 2));
  NetHarness h(model.get(), 3);
  ASSERT_TRUE(h.ok());
  std::vector<float> x;
  for (int t = 0; t < 12; ++t) {
    x.push_back(0.01f * (t + 1));
    x.push_back(-0.02f * (t + 1));
  }
  std::vector<float> y;
  int produced = 0;
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(0, h.Run(&x[b * 6], 0, kNnInputFloat, 3, &y, &produced));
    EXPECT_EQ(b == 0 ? 1 : 3, produced);
  }
  // Twelve input frames less the two withheld leave 1 + 3 + 3 + 3 = 10 frames of two values.
  // Withheld frames are left out, not sent as zeros, so y[i] lines up with x[i] directly.
  ASSERT_EQ(20u, y.size());
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(2 * x[i], y[i], 1e-4) << i;
}

TEST(NnNetTest, StreamsKeepTheirOwnMemories) {
  // Two streams, stream-major rows: each gets its own input back, delayed.
  ModelPtr model = LoadSection(DelayedDouble(2, 1));
  NetHarness h(model.get(), 2, 2);
  ASSERT_TRUE(h.ok());
  std::vector<float> all;
  int produced = 0;
  for (int call = 0; call < 3; ++call) {
    std::vector<float> x;
    for (int s = 0; s < 2; ++s) {
      for (int f = 0; f < 2; ++f) {
        const float v = 0.01f * (100 * s + 2 * call + f + 1);
        x.push_back(v);
        x.push_back(-v);
      }
    }
    std::vector<float> y;
    ASSERT_EQ(0, h.Run(x.data(), 0, kNnInputFloat, 2, &y, &produced));
    ASSERT_EQ(call == 0 ? 1 : 2, produced);
    for (int s = 0; s < 2; ++s) {
      for (int p = 0; p < produced; ++p) {
        // Call 0 produces one frame, giving t = 0; call 1 produces two, giving t = 1 and 2. The
        // output thus trails the input by one frame.
        const int t = 2 * call + 2 - produced + p - 1;  // the input frame this output echoes
        const float v = 0.01f * (100 * s + t + 1);
        EXPECT_NEAR(2 * v, y[(s * produced + p) * 2], 1e-3) << call << " " << s << " " << p;
        EXPECT_NEAR(-2 * v, y[(s * produced + p) * 2 + 1], 1e-3);
      }
    }
  }
}

TEST(NnNetTest, FsmnWithoutLookAheadAnswersFromTheFirstFrame) {
  NetSection s;
  s.input_dim = 2;
  s.layer_count = 1;
  s.types = {12};
  s.dims = {2, 2};
  s.fsmn = {1, 2, 1, 0};  // left taps: previous frame and the frame itself
  s.shifts = {14, 14};
  s.coefs = {8192, 8192, 16384, 16384};  // 0.5 x previous, 1.0 x current
  ModelPtr model = LoadSection(s);
  NetHarness h(model.get(), 1);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(0, nn_net_delay(h.net()));
  const float frames[3][2] = {{0.5f, -0.25f}, {0.25f, 0.125f}, {-0.5f, 0.5f}};
  float prev[2] = {0, 0};
  for (const auto& f : frames) {
    std::vector<float> y;
    ASSERT_EQ(0, h.Run(f, 0, kNnInputFloat, 1, &y));
    ASSERT_EQ(2u, y.size());
    // The centre frame adds the current input on top of the taps, hence the factor 2. In column 0
    // the second frame gives 2 x 0.25 + 0.5 x 0.5 = 0.75. The history starts as zeros, as prev
    // does.
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(2 * f[j] + 0.5f * prev[j], y[j], 1e-4);
    prev[0] = f[0];
    prev[1] = f[1];
  }
}

TEST(NnNetTest, OutputExponentsStayWithinFiveBits) {
  // Readers may take (exponent & 31); tiny outputs are shifted down to
  // exponent 31 and outputs of 2^15 and more saturate at exponent 0.
  NetSection tiny;
  tiny.input_dim = 16;
  tiny.layer_count = 1;
  tiny.types = {3};
  tiny.dims = {16, 16};
  // A shift of 30 makes the diagonal weight 1 worth 2^-30, so an input of 1.0 comes out as 2^-30,
  // the integer 2 at exponent 31. A larger exponent would be misread: 33 & 31 is 1.
  tiny.shifts.assign(16, 30);
  tiny.weights.assign(16 * 16, 0);
  for (int j = 0; j < 16; ++j) tiny.weights[j * 16 + j] = 1;
  ModelPtr tiny_model = LoadSection(tiny);
  NetHarness t(tiny_model.get(), 1);
  ASSERT_TRUE(t.ok());
  std::vector<float> ones(16, 1.0f);
  nn_output out{};
  ASSERT_EQ(0, nn_net_run(t.net(), ones.data(), 0, kNnInputFloat, 1, &out));
  ASSERT_EQ(1, out.frames);
  EXPECT_EQ(31, out.frame_exponents[0]);
  EXPECT_EQ(std::ldexp(1.0f, -30), nn_element_to_float(out.values[5], out.frame_exponents[0]));

  ModelPtr big_model = LoadSection(FloatIdentity(2));
  NetHarness h(big_model.get(), 1);
  ASSERT_TRUE(h.ok());
  // 70000 is beyond the 16-bit maximum even at exponent 0, so that element is clamped to 32767.
  // Its neighbour shares the exponent and still comes out as 1.
  const float x[2] = {70000.0f, 1.0f};
  ASSERT_EQ(0, nn_net_run(h.net(), x, 0, kNnInputFloat, 1, &out));
  EXPECT_EQ(0, out.frame_exponents[0]);
  EXPECT_EQ(32767, out.values[0]);
  EXPECT_EQ(1, out.values[1]);
}

}  // namespace
}  // namespace aec
}  // namespace redezur
