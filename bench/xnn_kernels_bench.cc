// The network runtime's products against Eigen and OpenBLAS sgemm on the
// same small-batch shapes in the same run: Y (O x F) += W' (O x K) X (K x F),
// single-threaded, all built with the project's flags (OpenBLAS picks its
// own kernels at run time). Each benchmark reports GFLOP/s (2 K O F per
// product, median of three runs); the table printed at the end gives every
// product's ratio to Eigen and to OpenBLAS for each shape. Where the CPU has
// AVX2 and FMA, Eigen also runs built for them (xnn_eigen_avx2.cc). The
// last table sets each float path at one frame against Eigen on the same
// instruction set (the run-time choice against Eigen for AVX2, the portable
// path against Eigen with the baseline flags): BM_OneFrame times the four
// in turn within each round, on the same weights, and gives the median of
// the rounds' time ratios, so load that comes and goes on a shared machine
// falls on both sides of a ratio. It does so for weights whose columns start
// on 32 bytes and for columns 16 bytes past, as a window into a larger
// matrix may.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <time.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"
#include "platform/cpu_features.h"

#if defined(REDEZUR_BENCH_EIGEN_AVX2)
extern "C" void xnn_bench_eigen_avx2_gemm_add(float* y, long y_stride, const float* w,
                                              long w_stride, const float* x, long x_stride, long k,
                                              long o, long f);
#endif

namespace {

using deradudo::xnnFloat16RuntimeMatrix;
using deradudo::xnnFloat8RuntimeMatrix;
using deradudo::xnnFloatRuntimeMatrix;
using deradudo::xnnFloatRuntimeMatrixView;

struct Operands {
  Operands(int64_t k, int64_t o, int64_t f)
      : w(k, o), x(k, f), y(o, f), w16(k, o), x16(k, f), w8(k, o), x8(k, f) {
    uint32_t s = 12345;
    auto next = [&s] { return s = s * 1664525u + 1013904223u; };
    for (int64_t c = 0; c < o; ++c) {
      for (int64_t r = 0; r < k; ++r) {
        w.At(r, c) = static_cast<float>(next() >> 16) / 32768.0f - 1.0f;
        w16.At(r, c) = static_cast<int16_t>(static_cast<int32_t>(next() >> 20) - 2048);
        w8.At(r, c) = static_cast<uint8_t>(next() >> 24);
      }
    }
    for (int64_t c = 0; c < f; ++c) {
      for (int64_t r = 0; r < k; ++r) {
        x.At(r, c) = static_cast<float>(next() >> 16) / 32768.0f - 1.0f;
        x16.At(r, c) = static_cast<int16_t>(static_cast<int32_t>(next() >> 20) - 2048);
        x8.At(r, c) = static_cast<uint8_t>(next() >> 24);
      }
    }
    w16.SetScale(1e-3f);
    x16.SetScale(1e-3f);
    w8.SetMin(-1.0f);
    w8.SetScale(2.0f / 255);
    x8.SetMin(-1.0f);
    x8.SetScale(2.0f / 255);
    w8.ComputeColSums();
    x8.ComputeColSums();
  }
  xnnFloatRuntimeMatrix w, x, y;
  xnnFloat16RuntimeMatrix w16, x16;
  xnnFloat8RuntimeMatrix w8, x8;
};

using EigenMap = Eigen::Map<Eigen::MatrixXf, Eigen::Aligned16, Eigen::OuterStride<>>;
using ConstEigenMap = Eigen::Map<const Eigen::MatrixXf, Eigen::Aligned16, Eigen::OuterStride<>>;

ConstEigenMap Map(const xnnFloatRuntimeMatrix& m) {
  return ConstEigenMap(m.Data(), m.Rows(), m.Cols(), Eigen::OuterStride<>(m.Stride()));
}

enum Impl { kFloat, kInt16, kUint8, kEigen, kOpenBlas, kFloatPortable, kEigenAvx2 };
constexpr int kImpls = 7;
const char* const kImplNames[] = {"xnnFloatGemmAdd", "xnnInt16Gemm",     "xnnUint8Gemm", "Eigen",
                                  "OpenBLAS",        "xnnPortableFloat", "EigenAvx2"};

template <Impl impl>
void BM_Product(benchmark::State& state) {
  const int64_t k = state.range(0), o = state.range(1), f = state.range(2);
#if defined(REDEZUR_BENCH_EIGEN_AVX2)
  const bool eigen_avx2 = redezur::platform::CpuHasAvx2Fma();
#else
  const bool eigen_avx2 = false;
#endif
  if (impl == kEigenAvx2 && !eigen_avx2) {
    state.SkipWithError("Eigen for AVX2 needs a CPU with AVX2 and FMA");
    return;
  }
  Operands d(k, o, f);
  EigenMap y(d.y.Data(), o, f, Eigen::OuterStride<>(d.y.Stride()));
  for (auto _ : state) {
    switch (impl) {
      case kFloat: deradudo::xnnFloatGemmAdd(d.y, d.w, d.x); break;
      case kInt16: deradudo::xnnInt16Gemm(d.y, d.w16, d.x16); break;
      case kUint8: deradudo::xnnUint8Gemm(d.y, d.w8, d.x8); break;
      case kFloatPortable:
        deradudo::xnn_kernels::GenericKernels().float_gemm_add(d.y, d.w, d.x);
        break;
      case kEigen: y.noalias() += Map(d.w).transpose() * Map(d.x); break;
      case kEigenAvx2:
#if defined(REDEZUR_BENCH_EIGEN_AVX2)
        xnn_bench_eigen_avx2_gemm_add(d.y.Data(), static_cast<long>(d.y.Stride()), d.w.Data(),
                                      static_cast<long>(d.w.Stride()), d.x.Data(),
                                      static_cast<long>(d.x.Stride()), static_cast<long>(k),
                                      static_cast<long>(o), static_cast<long>(f));
#endif
        break;
      case kOpenBlas:
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(o),
                    static_cast<int>(f), static_cast<int>(k), 1.0f, d.w.Data(),
                    static_cast<int>(d.w.Stride()), d.x.Data(), static_cast<int>(d.x.Stride()),
                    1.0f, d.y.Data(), static_cast<int>(d.y.Stride()));
        break;
    }
    benchmark::DoNotOptimize(d.y.Data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * k * o * f * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t f : {1, 4, 8, 16}) {
    for (int64_t k : {256, 1024, 2048}) {
      for (int64_t o : {128, 256, 512, 1024, 2048}) b->Args({k, o, f});
    }
  }
}

BENCHMARK(BM_Product<kFloat>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Product<kInt16>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Product<kUint8>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Product<kEigen>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Product<kOpenBlas>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// The portable float path that CPUs without AVX2 and FMA run.
BENCHMARK(BM_Product<kFloatPortable>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Product<kEigenAvx2>)
    ->Apply(Shapes)
    ->MinTime(0.1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The one-frame products in turn: the run-time choice and Eigen for AVX2,
// the portable path and Eigen with the baseline flags, each over enough
// calls for a few hundred microseconds, the order rotating from round to
// round. Rows 0.. and 4.. of one source (stride a multiple of eight) give
// the two placements of the columns.
enum OneFrameImpl { kOfNative, kOfEigenAvx2, kOfPortable, kOfEigen, kOneFrameImpls };

void BM_OneFrame(benchmark::State& state) {
  const int64_t k = state.range(0), o = state.range(1);
  const bool eigen_avx2 =
#if defined(REDEZUR_BENCH_EIGEN_AVX2)
      redezur::platform::CpuHasAvx2Fma();
#else
      false;
#endif
  if (!eigen_avx2) {
    state.SkipWithError("Eigen for AVX2 needs a CPU with AVX2 and FMA");
    return;
  }
  const Operands d(k, o, 1);
  xnnFloatRuntimeMatrix source((k + 4 + 7) / 8 * 8, o);
  xnnFloatRuntimeMatrixView on32(source);
  xnnFloatRuntimeMatrixView past16(source);
  const bool source_on32 = reinterpret_cast<uintptr_t>(source.Data()) % 32 == 0;
  on32.RowView(source_on32 ? 0 : 4, static_cast<uint64_t>(k));
  past16.RowView(source_on32 ? 4 : 0, static_cast<uint64_t>(k));
  xnnFloatRuntimeMatrix y(o, 1);
  EigenMap ym(y.Data(), o, 1, Eigen::OuterStride<>(y.Stride()));
  const int reps = std::max(1, static_cast<int>(4e6 / (2.0 * k * o)));
  std::vector<double> ratios[2][2];
  int round = 0;
  for (auto _ : state) {
    for (int placement = 0; placement < 2; ++placement) {
      xnnFloatRuntimeMatrixView& w = placement == 0 ? on32 : past16;
      for (int64_t c = 0; c < o; ++c) {
        for (int64_t r = 0; r < k; ++r) w.At(r, c) = d.w.At(r, c);
      }
      double seconds[kOneFrameImpls];
      for (int turn = 0; turn < kOneFrameImpls; ++turn) {
        const int impl = (turn + round) % kOneFrameImpls;
        const double t0 = ThreadSeconds();
        for (int r = 0; r < reps; ++r) {
          switch (impl) {
            case kOfNative: deradudo::xnn_kernels::NativeKernels().float_gemm_add(y, w, d.x); break;
            case kOfPortable:
              deradudo::xnn_kernels::GenericKernels().float_gemm_add(y, w, d.x);
              break;
            case kOfEigen: ym.noalias() += Map(w).transpose() * Map(d.x); break;
            case kOfEigenAvx2:
#if defined(REDEZUR_BENCH_EIGEN_AVX2)
              xnn_bench_eigen_avx2_gemm_add(y.Data(), static_cast<long>(y.Stride()), w.Data(),
                                            static_cast<long>(w.Stride()), d.x.Data(),
                                            static_cast<long>(d.x.Stride()), static_cast<long>(k),
                                            static_cast<long>(o), 1);
#endif
              break;
          }
          benchmark::DoNotOptimize(y.Data());
          benchmark::ClobberMemory();
        }
        seconds[impl] = ThreadSeconds() - t0;
      }
      ratios[placement][0].push_back(seconds[kOfNative] / seconds[kOfEigenAvx2]);
      ratios[placement][1].push_back(seconds[kOfPortable] / seconds[kOfEigen]);
    }
    ++round;
  }
  const char* const names[2][2] = {{"native_on32", "portable_on32"},
                                   {"native_past16", "portable_past16"}};
  for (int placement = 0; placement < 2; ++placement) {
    for (int i = 0; i < 2; ++i) {
      std::vector<double>& r = ratios[placement][i];
      std::sort(r.begin(), r.end());
      state.counters[names[placement][i]] = r[r.size() / 2];
    }
  }
}

void OneFrameShapes(benchmark::internal::Benchmark* b) {
  for (int64_t k : {256, 1024, 2048}) {
    for (int64_t o : {128, 256, 512, 1024, 2048}) b->Args({k, o});
  }
}

BENCHMARK(BM_OneFrame)->Apply(OneFrameShapes)->Iterations(41);

// Collects the median GFLOP/s per product and shape while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string one_frame = "BM_OneFrame/";
      if (run.benchmark_name().compare(0, one_frame.size(), one_frame) == 0 &&
          !run.error_occurred) {
        std::string shape = run.benchmark_name().substr(one_frame.size());
        shape = shape.substr(0, shape.find("/iterations"));
        std::array<double, 4>& r = one_frame_[shape];
        const char* const names[4] = {"native_on32", "native_past16", "portable_on32",
                                      "portable_past16"};
        for (int i = 0; i < 4; ++i) {
          const auto it = run.counters.find(names[i]);
          r[i] = it == run.counters.end() ? 0.0 : it->second.value;
        }
      }
      // The median of the repetitions: the machine may be shared.
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      for (int i = 0; i < kImpls; ++i) {
        const std::string prefix = std::string("BM_Product<") + kImplOrder[i] + ">/";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const auto it = run.counters.find("GFLOPs");
        // The shape is the K/O/F arguments, without the run's options.
        std::string shape = name.substr(prefix.size());
        shape = shape.substr(0, shape.find("/min_time"));
        if (it != run.counters.end()) gflops_[shape][i] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nGFLOP/s and ratios (K/O/F; float, int16, uint8 against Eigen | OpenBLAS)\n");
    std::printf("%-16s %7s %7s %7s %7s %7s   %-23s %-23s\n", "shape", kImplNames[0] + 3,
                kImplNames[1] + 3, kImplNames[2] + 3, "Eigen", "OpenBLAS", "vs Eigen",
                "vs OpenBLAS");
    for (const auto& entry : gflops_) {
      const std::array<double, kImpls>& g = entry.second;
      std::printf(
          "%-16s %7.2f %7.2f %7.2f %7.2f %7.2f   %5.2f %5.2f %5.2f       %5.2f %5.2f %5.2f\n",
          entry.first.c_str(), g[0], g[1], g[2], g[3], g[4], g[0] / g[3], g[1] / g[3], g[2] / g[3],
          g[0] / g[4], g[1] / g[4], g[2] / g[4]);
    }
    // Time per product over OpenBLAS's: at most 1.0 is as fast or faster.
    std::printf(
        "\nFloat time over OpenBLAS time (K/O/F; the run-time choice, the portable path)\n");
    std::printf("%-16s %8s %8s %8s\n", "shape", "native", "portable", "OpenBLAS");
    for (const auto& entry : gflops_) {
      const std::array<double, kImpls>& g = entry.second;
      std::printf("%-16s %8.2f %8.2f %8.2f\n", entry.first.c_str(), g[4] / g[0], g[4] / g[5], g[4]);
    }
    // At most 1.0: as fast as Eigen on the same instruction set, or faster.
    std::printf(
        "\nOne frame: float time over Eigen's on the same instruction set, median of the\n"
        "rounds (K/O; the run-time choice against Eigen for AVX2/FMA, the portable path\n"
        "against Eigen with the baseline flags; columns starting on 32 bytes, 16 past)\n");
    std::printf("%-12s %12s %12s %12s %12s\n", "shape", "native/32", "native/+16", "portable/32",
                "portable/+16");
    for (const auto& entry : one_frame_) {
      const std::array<double, 4>& r = entry.second;
      std::printf("%-12s %12.2f %12.2f %12.2f %12.2f\n", entry.first.c_str(), r[0], r[1], r[2],
                  r[3]);
    }
  }

 private:
  static constexpr const char* kImplOrder[kImpls] = {
      "kFloat", "kInt16", "kUint8", "kEigen", "kOpenBlas", "kFloatPortable", "kEigenAvx2"};
  std::map<std::string, std::array<double, kImpls>> gflops_;
  std::map<std::string, std::array<double, 4>> one_frame_;
};

}  // namespace

int main(int argc, char** argv) {
  // Single-threaded like the runtime; Eigen runs without threads here too.
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
