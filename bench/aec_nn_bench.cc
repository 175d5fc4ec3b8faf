// Per-frame cost of the compact network runtime and the two front-end
// stages built on networks, against the 10 ms a frame lasts. The fixed-point
// network is timed beside the same network in binary32 layers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aec/dtd/dtdvad.h"
#include "aec/mask/mask_stage.h"
#include "aec/nn/nn_model.h"
#include "aec/nn/nn_model_bytes.h"
#include "aec/nn/nn_net.h"

namespace {

using redezur::testing::ModelBytes;
using redezur::testing::NetSection;
using namespace redezur::aec;

// The process id keeps benches that run at the same time from overwriting each other's files.
std::string TempPath(const char* name) {
  return std::string("/tmp/aec_nn_bench_") + std::to_string(getpid()) + "_" + name;
}

// The loader takes a path, so the model goes through a temporary file that is removed as soon as
// it has been read. The caller frees the result with nn_model_free.
nn_model* WriteAndLoad(const NetSection& s, int32_t format, const char* name) {
  ModelBytes b;
  b.Header(name, format, 0, 1);
  s.AppendTo(&b, format != kNnAllFloatFormat);
  const std::string path = TempPath(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(b.str().data(), 1, b.size(), f);
  std::fclose(f);
  nn_model* m = nn_model_load(path.c_str());
  std::remove(path.c_str());
  return m;
}

// 80 features -> 256 ReLU -> FSMN (4 back, 1 ahead) -> 321 sigmoid mask,
// the shape of a noise-suppression mask network.
NetSection MaskNet(bool fixed) {
  NetSection s;
  s.input_dim = 80;
  s.layer_count = 3;
  s.types = {fixed ? 6 : 7, 12, fixed ? 9 : 10};
  // Adjacent entries are a layer's input and output widths: 80 to 256, 256 to 256, 256 to 321.
  s.dims = {80, 256, 256, 321};
  s.fsmn = {1, 4, 1, 1};
  // Bytes per weight: one in fixed point, four for a binary32 value.
  const int wsize = fixed ? 1 : 4;
  // The two dense layers have 20480 + 82176 = 102656 weights, so the float variant takes 410624
  // bytes. The FSMN layer's coefficients are kept apart in coefs.
  s.weights.assign(size_t(256 * 80 + 321 * 256) * wsize, 1);
  if (fixed) {
    // The order follows the layers: 256 shifts for the first layer's outputs, two for the FSMN,
    // 321 for the mask outputs, 579 in all. The float variant keeps only the middle two.
    s.shifts.assign(256, 10);
    s.shifts.push_back(14);
    s.shifts.push_back(14);
    s.shifts.insert(s.shifts.end(), 321, 10);
  } else {
    s.shifts = {14, 14};
    for (size_t i = 0; i < s.weights.size(); i += 4) {
      // i counts bytes, so i / 4 is the weight's index; the values cycle from 0 to 0.006, and
      // weight 8 gets 0.001.
      const float w = 0.001f * float((i / 4) % 7);
      std::memcpy(&s.weights[i], &w, 4);
    }
  }
  s.biases.assign(256 + 321, 0);
  s.coefs.assign(256 * 5, 1000);
  return s;
}

void RunNet(benchmark::State& state, bool fixed) {
  nn_model* m = WriteAndLoad(MaskNet(fixed), 16, fixed ? "fixed" : "float");
  // Both sizes are asked for with the same trailing arguments that nn_net_create gets below;
  // change them together. The buffers must outlive the last nn_net_run.
  std::vector<uint8_t> arena(nn_net_arena_size(m, 1, 1)), st(nn_net_state_size(m, 1, 1));
  nn_net* net = nullptr;
  nn_net_create(&net, m, arena.data(), 1, 1);
  nn_net_state_init(net, m, st.data());
  std::vector<float> x(80);
  for (int i = 0; i < 80; ++i) x[i] = std::sin(0.1f * i) * 5.0f;
  nn_output out{};
  for (auto _ : state) {
    nn_net_run(net, x.data(), 0, kNnInputFloat, 1, &out);
    benchmark::DoNotOptimize(out.values);
  }
  nn_model_free(m);
}

void BM_NnNetFixedPoint(benchmark::State& state) { RunNet(state, true); }
void BM_NnNetFloatLayers(benchmark::State& state) { RunNet(state, false); }
BENCHMARK(BM_NnNetFixedPoint);
BENCHMARK(BM_NnNetFloatLayers);

// One 10-ms block through a 16 kHz mask stage with the network above.
void BM_MaskStageBlock(benchmark::State& state) {
  NetSection s = MaskNet(false);
  nn_model* m = WriteAndLoad(s, 16, "stage");
  mask_stage* stage = mask_stage_create(m, 16000);
  std::vector<int16_t> in(160), out(160);
  for (int i = 0; i < 160; ++i) in[i] = int16_t(3000 * std::sin(0.07 * i));
  for (auto _ : state) {
    mask_stage_process(stage, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // The stage was created on the model, so it is freed first.
  mask_stage_free(stage);
  nn_model_free(m);
}
BENCHMARK(BM_MaskStageBlock);

// One 10-ms half frame through the double-talk detector (80 bands -> GRU 64
// -> Dense 2), decisions every second call.
void BM_DtdvadHalfFrame(benchmark::State& state) {
  std::vector<float> v = {1, 1, 80, 2, 2, 0, 0, 0,  0, 0, 2, 0, 80, 64, 2,
                          0, 0, 0,  0, 0, 1, 0, 64, 2, 1, 4, 0, 0,  0,  0};
  // After the 30 leading values come 28164 equal parameters: 27648 GRU weights, 384 GRU biases,
  // and 132 values for the dense part. The counts must follow the layer sizes given above.
  v.resize(v.size() + 3 * 64 * 80 + 3 * 64 * 64 + 6 * 64 + 2 * 64 + 4, 0.01f);
  const std::string path = TempPath("dtd.txt");
  FILE* f = std::fopen(path.c_str(), "w");
  for (float x : v) {
    // The file holds each float's bit pattern as a decimal integer, one per line: 1.0 is written
    // as 1065353216.
    int32_t bits;
    std::memcpy(&bits, &x, 4);
    std::fprintf(f, "%d\n", bits);
  }
  std::fclose(f);
  dtdvad* d = dtdvad_create(path.c_str());
  // Removed before the null check, so a refused model leaves no file behind either.
  std::remove(path.c_str());
  if (d == nullptr) {
    state.SkipWithError("detector model refused");
    return;
  }
  std::vector<float> near(160), ref(160);
  for (int i = 0; i < 160; ++i) {
    near[i] = 0.1f * std::sin(0.3f * i);
    ref[i] = 0.05f * std::cos(0.2f * i);
  }
  // Calls with and without a decision alternate, so the reported time is the average of the two
  // kinds.
  for (auto _ : state) benchmark::DoNotOptimize(dtdvad_process(d, near.data(), ref.data()));
  dtdvad_free(d);
}
BENCHMARK(BM_DtdvadHalfFrame);

}  // namespace

BENCHMARK_MAIN();
