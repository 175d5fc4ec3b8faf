// Real-time factor of the voice-activity detector on one core: processing
// time over audio time for 16 kHz speech-and-silence audio fed in 20 ms
// blocks through the buffered interface. The network is a float one of the
// shape detectors use (40 inputs, two ReLU layers of 128, two outputs) on
// the detector's own feature pipeline (40 log mel energies, 25 ms windows
// every 10 ms), so the figure covers filter bank, network and state machine.
// The rate is taken over CPU time, so other load on the core does not count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/vad_front_end.h"

namespace {

using deradudo::PimVad;

constexpr int kDim = 40;

void PutInt(std::string* b, int32_t v) { b->append(reinterpret_cast<const char*>(&v), 4); }

std::string ModelBytes() {
  std::mt19937 rng(7);
  std::normal_distribution<float> w(0.0f, 0.1f);
  const std::vector<int32_t> dims = {kDim, 128, 128, 2};
  const std::vector<int32_t> types = {7, 7, 1};
  std::string b;
  PutInt(&b, 3);
  b += "vad";
  PutInt(&b, 32);
  PutInt(&b, 0);
  PutInt(&b, 1);
  PutInt(&b, kDim);
  PutInt(&b, 3);
  for (int i = 0; i < 4; ++i) PutInt(&b, 0);  // no normalisation
  PutInt(&b, 3);
  for (int32_t t : types) PutInt(&b, t);
  PutInt(&b, 4);
  for (int32_t d : dims) PutInt(&b, d);
  PutInt(&b, 0);
  int32_t nb = 0;
  int32_t nw = 0;
  for (int i = 0; i < 3; ++i) {
    nb += dims[i + 1];
    nw += dims[i] * dims[i + 1];
  }
  PutInt(&b, 4);
  PutInt(&b, nb);
  for (int32_t i = 0; i < nb; ++i) {
    const float v = w(rng);
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  PutInt(&b, 1);
  PutInt(&b, nw * 4);
  for (int32_t i = 0; i < nw; ++i) {
    const float v = w(rng);
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  PutInt(&b, 0);
  PutInt(&b, 0);
  return b;
}

std::string WriteTemp(const std::string& name, const std::string& data) {
  const std::string path = "/tmp/redezur_vad_bench_" + std::to_string(getpid()) + "_" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return path;
}

// 10 s: alternating 1 s of noise and 1 s of a 200 Hz tone with harmonics.
std::vector<int16_t> Audio() {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  std::vector<int16_t> a(160000);
  for (size_t i = 0; i < a.size(); ++i) {
    const bool voiced = (i / 16000) % 2 == 1;
    float v = noise(rng);
    if (voiced) {
      const double t = static_cast<double>(i) / 16000.0;
      v += static_cast<float>(3000.0 * std::sin(2 * M_PI * 200 * t) +
                              1500.0 * std::sin(2 * M_PI * 400 * t));
    }
    a[i] = static_cast<int16_t>(v);
  }
  return a;
}

void BM_VadRealTimeFactor(benchmark::State& state) {
  deradudo::SetVadFrontEndFactory(nullptr);
  const std::string model = WriteTemp("vad.bin", ModelBytes());
  const std::string cfg = WriteTemp("vad.cfg",
                                    "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                                    "--Waveform2Filterbank::num-mel-bins=40\n"
                                    "--NNVAD::sample-frequency=16000\n--NNVAD::detect-mode=1\n");
  PimVad* vad = PimVad::Create(cfg.c_str(), model.c_str());
  if (vad == nullptr) {
    state.SkipWithError("detector creation failed");
    return;
  }
  const std::vector<int16_t> audio = Audio();
  const double audio_seconds = static_cast<double>(audio.size()) / 16000.0;
  int64_t rounds = 0;
  for (auto _ : state) {
    vad->Reset();
    for (size_t i = 0; i < audio.size(); i += 320) {
      vad->SetData2(audio.data() + i, 640, false);
      deradudo::PimVadResult* r = vad->GetResult();
      PimVad::FreeResult(&r);
    }
    vad->SetData2(nullptr, 0, true);
    deradudo::PimVadResult* r = vad->GetResult();
    PimVad::FreeResult(&r);
    ++rounds;
  }
  state.counters["rtf"] =
      benchmark::Counter(audio_seconds * static_cast<double>(rounds),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  PimVad::Destroy(vad);
  std::remove(model.c_str());
  std::remove(cfg.c_str());
}
BENCHMARK(BM_VadRealTimeFactor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
