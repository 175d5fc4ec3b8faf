// The integer kernels give the same bits on every target: digests of their
// outputs on fixed inputs, made once and checked on x86 and under qemu on
// aarch64 alike. The exact-reference tests show the outputs are right; this
// one shows they do not depend on the target or the kernel set.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "platform/cpu_features.h"
#include "xnn_test_matrices.h"

namespace deradudo {
namespace {

using testing::TestRandom;

const char* kFixture =
    REDEZUR_SOURCE_DIR "/tests/data/common/engine_core/am/xnn_net/integer_kernel_digests.txt";

// A running 64-bit hash: each byte is xored in and the result multiplied, modulo 2^64, so order
// counts as well as content. The constants are part of the stored format, and changing one makes
// the stored digests useless.
class Digest {
 public:
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ull;
  }
  void Add(const xnnRuntimeColumnMatrix<float>& m) {
    // Goes column by column over Rows() values, so any padding between columns stays out of the
    // digest.
    for (uint64_t k = 0; k < m.Cols(); ++k) Add(m.Col(k), m.Rows() * sizeof(float));
  }
  // Printed without leading zeros. The stored text is compared as a string, so it has to have the
  // same form.
  std::string Hex() const {
    std::ostringstream s;
    s << std::hex << h_;
    return s.str();
  }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

// Weights are k x o, inputs k x f and the output o x f, so k is the length of each dot product.
struct Shape {
  uint64_t k, o, f;
};

// name -> digest for every kernel and shape, using the kernel set `path`.
std::map<std::string, std::string> Digests(const xnn_kernels::KernelTable& path) {
  // The long k matters for overflow: 4100 products of up to 2^30 can add up to about 4.4e12, far
  // beyond 32 bits.
  const Shape shapes[] = {{37, 130, 17}, {256, 64, 8}, {4100, 3, 5}, {1, 2, 3}};
  std::map<std::string, std::string> out;
  for (const Shape& s : shapes) {
    const std::string tag =
        " K=" + std::to_string(s.k) + " O=" + std::to_string(s.o) + " F=" + std::to_string(s.f);
    // The seed depends on the shape alone, 37 * 31 + 130 * 7 + 17 = 2074 for the first. The
    // matrices are drawn from it in a fixed order, so a draw added or moved changes the later
    // inputs and their digests.
    TestRandom rng(s.k * 31 + s.o * 7 + s.f);
    const xnnFloat16RuntimeMatrix w16 = testing::RandomInt16(s.k, s.o, -32768, 32767, 3e-5f, rng);
    const xnnFloat16RuntimeMatrix x16 = testing::RandomInt16(s.k, s.f, -32768, 32767, 7e-5f, rng);
    const xnnFloat8RuntimeMatrix w8 = testing::RandomUint8(s.k, s.o, -0.7f, 0.0055f, rng);
    const xnnFloat8RuntimeMatrix x8 = testing::RandomUint8(s.k, s.f, 0.1f, 0.0031f, rng);
    const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(s.o, s.f, rng);
    // One signature for both integer kinds, so the four kernels fit one table. Each entry ignores
    // the pair of operands it does not use.
    struct Run {
      const char* name;
      void (*run)(const xnn_kernels::KernelTable&, xnnFloatRuntimeMatrix&,
                  const xnnFloat16RuntimeMatrix&, const xnnFloat16RuntimeMatrix&,
                  const xnnFloat8RuntimeMatrix&, const xnnFloat8RuntimeMatrix&);
    };
    const Run runs[] = {
        {"int16_gemm", [](const xnn_kernels::KernelTable& p, xnnFloatRuntimeMatrix& y,
                          const xnnFloat16RuntimeMatrix& w, const xnnFloat16RuntimeMatrix& x,
                          const xnnFloat8RuntimeMatrix&,
                          const xnnFloat8RuntimeMatrix&) { p.int16_gemm(y, w, x); }},
        {"uint8_gemm", [](const xnn_kernels::KernelTable& p, xnnFloatRuntimeMatrix& y,
                          const xnnFloat16RuntimeMatrix&, const xnnFloat16RuntimeMatrix&,
                          const xnnFloat8RuntimeMatrix& w,
                          const xnnFloat8RuntimeMatrix& x) { p.uint8_gemm(y, w, x); }},
        {"int16_simple", [](const xnn_kernels::KernelTable& p, xnnFloatRuntimeMatrix& y,
                            const xnnFloat16RuntimeMatrix& w, const xnnFloat16RuntimeMatrix& x,
                            const xnnFloat8RuntimeMatrix&,
                            const xnnFloat8RuntimeMatrix&) { p.int16_matmul_simple(y, w, x); }},
        {"uint8_simple", [](const xnn_kernels::KernelTable& p, xnnFloatRuntimeMatrix& y,
                            const xnnFloat16RuntimeMatrix&, const xnnFloat16RuntimeMatrix&,
                            const xnnFloat8RuntimeMatrix& w,
                            const xnnFloat8RuntimeMatrix& x) { p.uint8_matmul_simple(y, w, x); }},
    };
    for (const Run& r : runs) {
      // A fresh copy for each kernel, so one kernel's result cannot leak into the digest of the
      // next.
      xnnFloatRuntimeMatrix y(y0);
      r.run(path, y, w16, x16, w8, x8);
      Digest d;
      d.Add(y);
      out[r.name + tag] = d.Hex();
    }
    // Element-wise kernels over the first min(O, F) columns of the weights.
    const uint64_t cols = std::min(s.o, s.f);
    xnnFloatRuntimeMatrix e16(s.k, cols), e8(s.k, cols), dq;
    xnnFloatRuntimeMatrix x_float = testing::RandomFloat(s.k, s.f, rng);
    // This call and the other element-wise and dequantising calls are not given path, so their
    // digests do not follow the kernel set under test as the others do.
    xnnInt16MulElementsAdd(e16, w16, x16);
    xnnUint8MulElementsAdd(e8, w8, x8);
    Digest de16, de8, dd;
    de16.Add(e16);
    de8.Add(e8);
    xnnDequantizeUint8(dq, w8);
    dd.Add(dq);
    xnnDequantizeInt16(dq, w16);
    // Both dequantisers feed one digest, 8 bit first, so a mismatch does not tell which of them
    // changed.
    dd.Add(dq);
    out["int16_elements" + tag] = de16.Hex();
    out["uint8_elements" + tag] = de8.Hex();
    out["dequantize" + tag] = dd.Hex();
    // Columns lie end to end without padding: with K = 37, column 2 starts at code 74.
    std::vector<int16_t> codes(s.k * s.f);
    for (uint64_t f = 0; f < s.f; ++f) {
      path.float_to_int16(x_float.Col(f), codes.data() + f * s.k, s.k, 30000.0f);
    }
    Digest dc;
    dc.Add(codes.data(), codes.size() * sizeof(int16_t));
    out["float_to_int16" + tag] = dc.Hex();
  }
  return out;
}

std::map<std::string, std::string> ReadFixture() {
  std::map<std::string, std::string> digests;
  std::ifstream in(kFixture);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The names contain spaces themselves, as in "int16_gemm K=37 O=130 F=17", so the line is
    // split at the last one.
    const size_t space = line.rfind(' ');
    digests[line.substr(0, space)] = line.substr(space + 1);
  }
  return digests;
}

TEST(IntegerKernelDigest, EveryKernelSetMatchesTheStoredDigests) {
  // With the variable set, the digests are written to the path it names and the test then goes on
  // to compare as usual. The file is closed at the end of this block, before the fixture is
  // opened.
  if (const char* out = std::getenv("REDEZUR_WRITE_XNN_DIGESTS")) {
    std::ofstream file(out);
    file << "# Digests of the integer kernels' outputs; remade by make_integer_kernel_digests.sh\n";
    // The generic set is the source of the stored values, and the other sets are measured against
    // it.
    for (const auto& entry : Digests(xnn_kernels::GenericKernels())) {
      file << entry.first << " " << entry.second << "\n";
    }
    ASSERT_TRUE(file.good()) << out;
  }
  const std::map<std::string, std::string> stored = ReadFixture();
  // Reports a missing or empty fixture under its path, instead of as a mismatch for each kernel
  // set.
  ASSERT_FALSE(stored.empty()) << kFixture;
  std::vector<const xnn_kernels::KernelTable*> paths = {&xnn_kernels::GenericKernels()};
  if (xnn_kernels::NeonKernels()) paths.push_back(xnn_kernels::NeonKernels());
  // The CPU is asked first because the table can exist on a machine that cannot run it. The
  // selection test below expects it on x86-64 whatever the CPU.
  if (redezur::platform::CpuHasAvx2Fma()) paths.push_back(xnn_kernels::Avx2Kernels());
  for (const xnn_kernels::KernelTable* path : paths) {
    // Compares whole maps, so a name missing on either side fails just as a different digest does.
    EXPECT_EQ(Digests(*path), stored) << path->name;
  }
}

TEST(KernelSelection, NeonOnArmAvx2WhereTheCpuHasItElseGeneric) {
#if defined(__ARM_NEON)
  EXPECT_STREQ(xnn_kernels::NativeKernels().name, "neon");
  EXPECT_EQ(xnn_kernels::Avx2Kernels(), nullptr);
#else
  EXPECT_EQ(xnn_kernels::NeonKernels(), nullptr);
  // On other targets the choice is made at run time, so the expected name is worked out from the
  // same CPU query.
  const char* expected = redezur::platform::CpuHasAvx2Fma() ? "avx2" : "generic";
  EXPECT_STREQ(xnn_kernels::NativeKernels().name, expected);
#endif
#if defined(__x86_64__)
  // Being built in does not depend on the CPU, unlike being selected by NativeKernels.
  EXPECT_NE(xnn_kernels::Avx2Kernels(), nullptr);
#endif
}

}  // namespace
}  // namespace deradudo
