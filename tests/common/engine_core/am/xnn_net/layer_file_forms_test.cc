// The layers' file records. xnn_reference.py writes each record field by
// field from float parameters (numpy, its own quantisation) and computes the
// layer's output; the record is read, written back byte for byte, evaluated
// against numpy and against the same layer built in memory. Short,
// oversized and misfit records are refused and leave the layer as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "layer_harness.h"
#include "reference_runner.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using testing::FillRandom;
using testing::MaxAbsDiff;
using testing::ReferenceRunner;
using testing::RunLayer;
using F = xnnFloatRuntimeMatrix;
using H = xnnFloat16RuntimeMatrix;
using B = xnnFloat8RuntimeMatrix;

constexpr uint64_t kDim = 5, kHid = 6, kIn = 4, kCells = 3, kOut = 5, kFrames = 9;
constexpr size_t kTagAndKind = 9;  // "Layer" and the int32 kind, read by the caller

// A file holding bytes, positioned at `at`.
FILE* Open(const std::string& bytes, size_t at) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  return f;
}

template <class L>
std::string Written(L& layer) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return "";
  layer.WriteLayer(f);
  std::string bytes(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  const size_t got = std::fread(&bytes[0], 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(got);
  return bytes;
}

template <class L>
void Read(L& layer, const std::string& bytes, size_t at) {
  FILE* f = Open(bytes, at);
  ASSERT_NE(f, nullptr);
  layer.ReadLayer(f);
  std::fclose(f);
}

template <class L>
F Output(L& layer, const F& x) {
  F y;
  RunLayer(layer, x, y);
  return y;
}

void PutInt32(std::string& bytes, size_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }
int32_t GetInt32(const std::string& bytes, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, &bytes[at], 4);
  return v;
}

// A change to a good record and the error it must be refused with.
struct Mutation {
  std::string what;
  std::function<void(std::string&)> edit;
  const char* error;
};

// Cuts at the end, in the middle and right after the first field; a first
// block whose rows exceed what the file holds, or are negative.
std::vector<Mutation> CommonMutations(size_t size, size_t first_block) {
  std::vector<Mutation> m;
  for (size_t cut : {size - 1, size / 2, kTagAndKind + 4}) {
    m.push_back({"cut at " + std::to_string(cut), [cut](std::string& b) { b.resize(cut); },
                 "short layer record"});
  }
  for (int32_t rows : {0x7fffffff, -1}) {
    m.push_back({"first block rows " + std::to_string(rows),
                 [first_block, rows](std::string& b) { PutInt32(b, first_block, rows); },
                 "short layer record"});
  }
  return m;
}

struct FormCase {
  const char* name;
  const char* file;
  size_t at;         // where ReadLayer starts
  bool writes_back;  // the kind has a writer of the same record
  float tolerance;   // against numpy
  std::vector<Mutation> mutations;
};

// Reads the record, writes it back, evaluates it; then every mutation is
// refused by a layer that keeps what it held.
template <class L>
void CheckForm(const FormCase& c, const ReferenceRunner& ref, const std::string& want_name,
               const L& in_memory, const F& x) {
  SCOPED_TRACE(c.name);
  const std::string bytes = redezur::testing::ReadFile(ref.Path(c.file));
  ASSERT_GT(bytes.size(), 2 * kTagAndKind);
  F want;
  ref.Get(want_name, &want);
  L read;
  {
    redezur::testing::LogCapture log;
    Read(read, bytes, c.at);
    EXPECT_FALSE(log.Contains("ReadLayer")) << log.Text();
  }
  if (c.writes_back) {
    EXPECT_EQ(Written(read), bytes);
  }
  L memory(in_memory);
  const F y = Output(read, x);
  const F y_memory = Output(memory, x);
  EXPECT_LE(MaxAbsDiff(y, want), c.tolerance);
  // The same weights quantised here and by the writer: codes may differ by
  // a rounding step, nothing more.
  EXPECT_LE(MaxAbsDiff(y, y_memory), 2e-4f);
  EXPECT_EQ(read.PerBlock(), memory.PerBlock());
  if (c.writes_back) {
    L again;
    Read(again, Written(memory), c.at);
    EXPECT_EQ(MaxAbsDiff(Output(again, x), y_memory), 0.0f);
  }
  for (const Mutation& m : c.mutations) {
    std::string bad = bytes;
    m.edit(bad);
    redezur::testing::LogCapture log;
    L target(in_memory);
    Read(target, bad, c.at);
    EXPECT_TRUE(log.Contains(m.error)) << m.what << ": " << log.Text();
    EXPECT_EQ(MaxAbsDiff(Output(target, x), y_memory), 0.0f) << m.what;
  }
}

class LayerFileForms : public ::testing::Test {
 protected:
  // One reference run for the whole suite.
  static void SetUpTestSuite() {
    std::mt19937 rng(71);
    x_.Resize(kDim, kFrames);
    FillRandom(x_, rng);
    sx_.Resize(kIn, kFrames);
    FillRandom(sx_, rng);
    F cl(kDim, 3), cr(kDim, 2);
    FillRandom(cl, rng);
    FillRandom(cr, rng);
    ASSERT_TRUE(cfsmn_.SetTaps(cl, cr, 3, 2, 1, 2, kDim));
    cfsmn_.SetPerBlock(true);
    F dl(kDim, 2), empty, lin(kHid, kDim), bias(kHid, 1), proj(kDim, kHid);
    for (F* m : {&dl, &lin, &proj}) FillRandom(*m, rng, -0.5f, 0.5f);
    FillRandom(bias, rng, -0.2f, 0.5f);
    ASSERT_TRUE(deep_.Set({&dl, &empty, &lin, &bias, &proj, 2, 0, 2, 0, kHid, kDim}));
    for (Dir* d : {&fw_, &bw_}) {
      d->in.Resize(kDim, 4 * kCells);
      d->rec.Resize(kCells, 4 * kCells);
      d->bias.Resize(4 * kCells, 1);
      d->peep.Resize(kCells, 3);
      for (F* m : {&d->in, &d->rec, &d->bias, &d->peep}) FillRandom(*m, rng, -0.7f, 0.7f);
    }
    xnnBLSTMLayer<F>::Direction f{&fw_.in, &fw_.rec, &fw_.bias, &fw_.peep};
    xnnBLSTMLayer<F>::Direction b{&bw_.in, &bw_.rec, &bw_.bias, &bw_.peep};
    ASSERT_TRUE(blstm_.Set(f, &b));
    bsm_.Weight().Resize(kIn, kOut);
    bsm_.Bias().Resize(kOut, 1);
    FillRandom(bsm_.Weight(), rng);
    FillRandom(bsm_.Bias(), rng, -0.3f, 0.3f);
    bsm_.SetBlockDims({2, 3});

    ref_.Put("x", x_);
    ref_.Put("sx", sx_);
    ref_.Put("cl", cl);
    ref_.Put("cr", cr);
    ref_.Set("cls", 1);
    ref_.Set("crs", 2);
    ref_.Put("dl", dl);
    ref_.Put("dlin", lin);
    ref_.Put("dproj", proj);
    ref_.Put("dbias", bias);
    ref_.Set("dls", 2);
    const char* names[2][4] = {{"fwi", "fwr", "fb", "fp"}, {"bwi", "bwr", "bb", "bp"}};
    for (int i = 0; i < 2; ++i) {
      const Dir& d = i == 0 ? fw_ : bw_;
      ref_.Put(names[i][0], d.in);
      ref_.Put(names[i][1], d.rec);
      ref_.Put(names[i][2], d.bias);
      ref_.Put(names[i][3], d.peep);
    }
    ref_.Put("sw", bsm_.Weight());
    ref_.Put("sb", bsm_.Bias());
    F dims(2, 1);
    dims.At(0, 0) = 2.0f;
    dims.At(1, 0) = 3.0f;
    ref_.Put("sdims", dims);
    ran_ = ref_.Run("file_forms");
  }

  struct Dir {
    F in, rec, bias, peep;
  };
  static inline F x_, sx_;
  static inline xnnCFSMNLayer<F> cfsmn_;
  static inline xnnDeepCFSMNLayer<F> deep_;
  static inline Dir fw_, bw_;
  static inline xnnBLSTMLayer<F> blstm_;
  static inline xnnBlockSoftmaxLayer<F> bsm_;
  static inline ReferenceRunner ref_;
  static inline bool ran_ = false;
};

Mutation Misfit(const std::string& what, size_t at, int32_t delta) {
  return {what, [at, delta](std::string& b) { PutInt32(b, at, GetInt32(b, at) + delta); },
          "layer shapes do not fit"};
}

TEST_F(LayerFileForms, Int16CfsmnRecord) {
  if (!ran_) GTEST_SKIP() << ref_.Skipped();
  xnnCFSMNLayer<H> memory(cfsmn_);
  memory.SetBatchSizes(kFrames, kFrames);
  // per_block_ at 9, four scales from 13, the five counts from 29, the
  // left filter from 49.
  FormCase c{"cfsmn", "cfsmn16.layer", kTagAndKind, true, 4e-3f, {}};
  const size_t size = redezur::testing::ReadFile(ref_.Path(c.file)).size();
  c.mutations = CommonMutations(size, 49);
  c.mutations.push_back(Misfit("l_order one more than the filter", 29, 1));
  c.mutations.push_back(Misfit("dimension one more than the filter rows", 45, 1));
  c.mutations.push_back(Misfit("negative left stride", 37, -5));
  c.mutations.push_back(Misfit("right taps reaching 2^20 frames ahead", 41, 1 << 19));
  CheckForm(c, ref_, "y_cfsmn", memory, x_);
}

TEST_F(LayerFileForms, Int16DeepCfsmnRecordWithoutRightFilter) {
  if (!ran_) GTEST_SKIP() << ref_.Skipped();
  xnnDeepCFSMNLayer<H> memory(deep_);
  memory.SetBatchSizes(kFrames, kFrames);
  // per_block_ at 9, eight scales from 13, hid_size_ .. proj_size_ from 45,
  // the left filter from 69.
  FormCase c{"deep cfsmn", "deep16.layer", kTagAndKind, true, 6e-3f, {}};
  const size_t size = redezur::testing::ReadFile(ref_.Path(c.file)).size();
  c.mutations = CommonMutations(size, 69);
  c.mutations.push_back(Misfit("hid_size_ one more than the matrices", 45, 1));
  c.mutations.push_back(Misfit("proj_size_ one less than the matrices", 65, -1));
  // A right order with no right filter stored: the record runs short.
  c.mutations.push_back({"r_order_ 1", [](std::string& b) { PutInt32(b, 53, 1); }, "ReadLayer"});
  CheckForm(c, ref_, "y_deep", memory, x_);
}

TEST_F(LayerFileForms, FloatDeepCfsmnExportedForm) {
  if (!ran_) GTEST_SKIP() << ref_.Skipped();
  deep_.SetBatchSizes(kFrames, kFrames);
  // Four counts from 0, the left filter from 16, the end tag last.
  FormCase c{"deep cfsmn export", "deep_export.layer", 0, false, 1e-5f, {}};
  const size_t size = redezur::testing::ReadFile(ref_.Path(c.file)).size();
  c.mutations = CommonMutations(size - 10, 16);
  c.mutations.push_back(Misfit("l_order_ one more than the filter", 0, 1));
  CheckForm(c, ref_, "y_deep_export", deep_, x_);

  // A wrong end tag is reported; the matrices before it were whole.
  std::string bytes = redezur::testing::ReadFile(ref_.Path(c.file));
  bytes[bytes.size() - 1] = 'X';
  redezur::testing::LogCapture log;
  xnnDeepCFSMNLayer<F> read;
  Read(read, bytes, 0);
  EXPECT_TRUE(log.Contains("Unmatched Token"));
  EXPECT_EQ(MaxAbsDiff(Output(read, x_), Output(deep_, x_)), 0.0f);
}

TEST_F(LayerFileForms, Int16BlstmRecord) {
  if (!ran_) GTEST_SKIP() << ref_.Skipped();
  xnnBLSTMLayer<H> memory(blstm_);
  memory.SetBatchSizes(kFrames, kFrames);
  // per_block_ at 9, cell_dim_ at 13, two scale pairs from 17, the forward
  // input weights from 33.
  FormCase c{"blstm", "blstm16.layer", kTagAndKind, true, 0.03f, {}};
  const size_t size = redezur::testing::ReadFile(ref_.Path(c.file)).size();
  c.mutations = CommonMutations(size, 33);
  c.mutations.push_back(Misfit("cell_dim_ one more than the weights", 13, 1));
  c.mutations.push_back({"forward input weights one row short",
                         [](std::string& b) { PutInt32(b, 33, GetInt32(b, 33) - 1); },
                         "ReadLayer"});
  CheckForm(c, ref_, "y_blstm", memory, x_);

  // Without the backward fields the record ends after the flag.
  xnnBLSTMLayer<F> forward_only;
  xnnBLSTMLayer<F>::Direction f{&fw_.in, &fw_.rec, &fw_.bias, &fw_.peep};
  ASSERT_TRUE(forward_only.Set(f, nullptr));
  xnnBLSTMLayer<H> uni(forward_only);
  uni.SetBatchSizes(kFrames, kFrames);
  const std::string bytes = Written(uni);
  EXPECT_EQ(GetInt32(bytes, bytes.size() - 4), 0);
  xnnBLSTMLayer<H> back;
  Read(back, bytes, kTagAndKind);
  EXPECT_FALSE(back.Bidirectional());
  EXPECT_EQ(back.OutputDim(), kCells);
  EXPECT_EQ(MaxAbsDiff(Output(back, x_), Output(uni, x_)), 0.0f);
}

TEST_F(LayerFileForms, Int16BlockSoftmaxRecord) {
  if (!ran_) GTEST_SKIP() << ref_.Skipped();
  xnnBlockSoftmaxLayer<H> memory(bsm_, 0);
  // per_block_ at 9, max-abs and scale from 13, the weight from 21; the
  // record ends in the sizes 2, 3 and the offsets 0, 2, 5.
  FormCase c{"block softmax", "bsm16.layer", kTagAndKind, true, 5e-3f, {}};
  const size_t size = redezur::testing::ReadFile(ref_.Path(c.file)).size();
  c.mutations = CommonMutations(size, 21);
  c.mutations.push_back(Misfit("last offset not the sizes' sum", size - 4, 1));
  c.mutations.push_back(Misfit("offset count one short", size - 16, -1));
  c.mutations.push_back({"blocks past the output rows",
                         [size](std::string& b) {
                           PutInt32(b, size - 20, 4);
                           PutInt32(b, size - 4, 6);
                         },
                         "layer shapes do not fit"});
  CheckForm(c, ref_, "y_bsm", memory, sx_);
  xnnBlockSoftmaxLayer<H> read;
  Read(read, redezur::testing::ReadFile(ref_.Path(c.file)), kTagAndKind);
  EXPECT_EQ(read.BlockOffsets(), (std::vector<int32_t>{0, 2, 5}));
}

// Kinds without a record say so and touch no file; a null file is
// reported by the kinds that have one.
TEST(LayerFileFormsKinds, KindsWithoutARecordAndNullFiles) {
  redezur::testing::TempDir dir;
  const std::string path = dir.File("empty");
  redezur::testing::WriteFile(path, "");
  struct Call {
    std::function<void(FILE*)> call;
    bool null_file;
    const char* error;
  };
  xnnCFSMNLayer<F> cfsmn_f;
  xnnCFSMNLayer<H> cfsmn_h;
  xnnDeepCFSMNLayer<F> deep_f;
  xnnDeepCFSMNLayer<B> deep_b;
  xnnBLSTMLayer<F> blstm_f;
  xnnBLSTMLayer<H> blstm_h;
  xnnBlockSoftmaxLayer<B> bsm_b;
  xnnBlockSoftmaxLayer<H> bsm_h;
  const Call calls[] = {
      {[&](FILE* f) { cfsmn_f.ReadLayer(f); }, false, "unsupport type"},
      {[&](FILE* f) { cfsmn_f.WriteLayer(f); }, false, "unsupport type"},
      {[&](FILE* f) { deep_f.WriteLayer(f); }, false, "unsupport type"},
      {[&](FILE* f) { deep_b.ReadLayer(f); }, false, "unsupport type"},
      {[&](FILE* f) { blstm_f.WriteLayer(f); }, false, "unsupported layer type"},
      {[&](FILE* f) { bsm_b.ReadLayer(f); }, false, "unsupported layer type"},
      {[&](FILE* f) { cfsmn_h.WriteLayer(f); }, true, "NULL Pointer"},
      {[&](FILE* f) { deep_f.ReadLayer(f); }, true, "NULL Pointer"},
      {[&](FILE* f) { blstm_h.ReadLayer(f); }, true, "NULL Pointer"},
      {[&](FILE* f) { bsm_h.WriteLayer(f); }, true, "NULL Pointer"},
  };
  for (const Call& c : calls) {
    redezur::testing::LogCapture log;
    FILE* f = c.null_file ? nullptr : std::fopen(path.c_str(), "r+b");
    c.call(f);
    if (f != nullptr) {
      std::fseek(f, 0, SEEK_END);
      EXPECT_EQ(std::ftell(f), 0) << c.error;
      std::fclose(f);
    }
    EXPECT_TRUE(log.Contains(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace deradudo
