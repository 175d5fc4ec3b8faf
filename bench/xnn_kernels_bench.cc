// The network runtime's products against Eigen and OpenBLAS sgemm on the
// same small-batch shapes in the same run: Y (O x F) += W' (O x K) X (K x F),
// single-threaded, all built with the project's flags (OpenBLAS picks its
// own kernels at run time). Each benchmark reports GFLOP/s (2 K O F per
// product, median of three runs); the table printed at the end gives every
// product's ratio to Eigen and to OpenBLAS for each shape.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <Eigen/Dense>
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

namespace {

using deradudo::xnnFloat16RuntimeMatrix;
using deradudo::xnnFloat8RuntimeMatrix;
using deradudo::xnnFloatRuntimeMatrix;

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

enum Impl { kFloat, kInt16, kUint8, kEigen, kOpenBlas, kFloatPortable };
const char* const kImplNames[] = {"xnnFloatGemmAdd", "xnnInt16Gemm", "xnnUint8Gemm",
                                  "Eigen",           "OpenBLAS",     "xnnPortableFloat"};

template <Impl impl>
void BM_Product(benchmark::State& state) {
  const int64_t k = state.range(0), o = state.range(1), f = state.range(2);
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

// Collects the median GFLOP/s per product and shape while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The median of the repetitions: the machine may be shared.
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      for (int i = 0; i < 6; ++i) {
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
      const std::array<double, 6>& g = entry.second;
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
      const std::array<double, 6>& g = entry.second;
      std::printf("%-16s %8.2f %8.2f %8.2f\n", entry.first.c_str(), g[4] / g[0], g[4] / g[5], g[4]);
    }
  }

 private:
  static constexpr const char* kImplOrder[6] = {"kFloat", "kInt16",    "kUint8",
                                                "kEigen", "kOpenBlas", "kFloatPortable"};
  std::map<std::string, std::array<double, 6>> gflops_;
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
