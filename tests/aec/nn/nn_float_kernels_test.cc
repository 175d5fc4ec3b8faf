#include "aec/nn/nn_float_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_fixtures.h"
#include "aec/nn/nn_kernels.h"
#include "aec/nn/nn_layer_table.h"
#include "aec/nn/nn_model.h"
#include "aec/nn/nn_model_bytes.h"
#include "aec/nn/nn_net.h"
#include "aec/nn/nn_packed_weights.h"
#include "platform/cpu_features.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

// Every kernel set this machine can run: the generic one always.
std::vector<const NnFloatKernels*> Tables() {
  std::vector<const NnFloatKernels*> t = {&nn_generic_float_kernels()};
  if (const NnFloatKernels* neon = nn_neon_float_kernels()) t.push_back(neon);
  if (nn_avx2_float_kernels() != nullptr && platform::CpuHasAvx2Fma()) {
    t.push_back(nn_avx2_float_kernels());
  }
  return t;
}

class Random {
 public:
  uint32_t Next() { return s_ = s_ * 1664525u + 1013904223u; }
  // Binary32 values of both signs with magnitudes 2^lo .. 2^(hi + 1): sums
  // of such products lose different bits in a different order.
  float Wide(int lo = -12, int hi = 12) {
    const uint32_t sign = (Next() >> 31) << 31;
    const uint32_t exponent = static_cast<uint32_t>(127 + lo) + (Next() >> 8) % (hi - lo + 1);
    const uint32_t bits = sign | (exponent << 23) | (Next() >> 9);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // Finite binary16 values with biased exponents lo .. hi (0: subnormal).
  uint16_t Half(int lo = 0, int hi = 30) {
    const uint16_t sign = static_cast<uint16_t>((Next() >> 31) << 15);
    const uint16_t exponent =
        static_cast<uint16_t>(lo + static_cast<int>((Next() >> 8) % (hi - lo + 1)));
    return static_cast<uint16_t>(sign | (exponent << 10) | ((Next() >> 12) & 0x3FF));
  }

 private:
  uint32_t s_ = 2024;
};

struct Layer {
  std::vector<uint8_t> weights, biases;
  std::vector<uint16_t> x_half;  // the input as the half types get it
  std::vector<float> x;          // the input as a kernel gets it
};

// narrow: weights and biases of magnitude 2^-7 .. 2^-1, for networks whose
// layers should stay in a useful range.
Layer MakeLayer(int32_t type, int64_t rows, int64_t in, int64_t out, Random* rng,
                bool narrow = false) {
  Layer l;
  const bool half = nn_affine_precision(type) == 2;
  const int lo = narrow ? -7 : -12, hi = narrow ? -2 : 12;
  for (int64_t i = 0; i < in * out; ++i) {
    if (half) {
      const uint16_t h = narrow ? rng->Half(15 + lo, 15 + hi) : rng->Half();
      l.weights.insert(l.weights.end(), reinterpret_cast<const uint8_t*>(&h),
                       reinterpret_cast<const uint8_t*>(&h) + 2);
    } else {
      const float w = rng->Wide(lo, hi);
      l.weights.insert(l.weights.end(), reinterpret_cast<const uint8_t*>(&w),
                       reinterpret_cast<const uint8_t*>(&w) + 4);
    }
  }
  if (nn_type_has_bias(type)) {
    for (int64_t j = 0; j < out; ++j) {
      const float b = rng->Wide(lo, hi);
      l.biases.insert(l.biases.end(), reinterpret_cast<const uint8_t*>(&b),
                      reinterpret_cast<const uint8_t*>(&b) + 4);
    }
  }
  for (int64_t i = 0; i < rows * in; ++i) {
    if (half) {
      l.x_half.push_back(rng->Half());
      l.x.push_back(nn_half_to_float(l.x_half.back()));
    } else {
      l.x.push_back(rng->Wide());
    }
  }
  return l;
}

struct PackedDeleter {
  void operator()(nn_packed_layer* p) const {
    std::free(p->weights);
    std::free(p->biases);
    delete p;
  }
};

std::unique_ptr<nn_packed_layer, PackedDeleter> Pack(int32_t type, int64_t in, int64_t out,
                                                     const Layer& l) {
  auto* p = new nn_packed_layer{};
  EXPECT_TRUE(nn_pack_affine_layer(type, in, out, l.weights.data(),
                                   l.biases.empty() ? nullptr : l.biases.data(), p));
  return std::unique_ptr<nn_packed_layer, PackedDeleter>(p);
}

// The sums of each kernel set, with the layer's activation after them, give
// the bits of one scalar fused multiply-add chain per unit in input order,
// for every float and half type and for widths that leave partial groups
// of units and partial batches of groups.
TEST(NnFloatKernelsTest, EverySetGivesTheBitsOfTheScalarChain) {
  struct Shape {
    int64_t rows, in, out;
  };
  const Shape shapes[] = {{1, 1, 1},  {1, 7, 9},  {1, 80, 321},  {1, 240, 321}, {3, 33, 64},
                          {2, 5, 65}, {1, 16, 8}, {4, 100, 130}, {2, 19, 100},  {1, 300, 7}};
  const int32_t types[] = {kNnFloatAffine, kNnFloatLinear, kNnFloatRelu, kNnFloatSigmoid,
                           kNnHalfAffine,  kNnHalfLinear,  kNnHalfRelu,  kNnHalfSigmoid};
  Random rng;
  for (const NnFloatKernels* table : Tables()) {
    for (int32_t type : types) {
      for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(table->name) + " type " + std::to_string(type) + " " +
                     std::to_string(s.rows) + "x" + std::to_string(s.in) + "->" +
                     std::to_string(s.out));
        const Layer l = MakeLayer(type, s.rows, s.in, s.out, &rng);
        const bool half = nn_affine_precision(type) == 2;
        std::vector<float> expected(static_cast<size_t>(s.rows * s.out));
        nn_affine_float(type, s.rows, s.in, s.out,
                        half ? static_cast<const void*>(l.x_half.data()) : l.x.data(),
                        l.weights.data(), l.biases.empty() ? nullptr : l.biases.data(),
                        expected.data());
        auto packed = Pack(type, s.in, s.out, l);
        // Guard values after the output: a kernel must write exactly out
        // floats per row.
        std::vector<float> got(expected.size() + 8, -7.0f);
        table->affine(s.rows, s.in, s.out, l.x.data(), *packed, got.data());
        nn_affine_float_activate(type, got.data(), s.rows * s.out);
        for (size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(0, std::memcmp(&expected[i], &got[i], 4))
              << "unit " << i << ": " << expected[i] << " vs " << got[i];
        }
        for (size_t i = expected.size(); i < got.size(); ++i) ASSERT_EQ(-7.0f, got[i]);
      }
    }
  }
}

// The data above tells orders apart: the same sums taken from the last
// input to the first differ from the chain in input order.
TEST(NnFloatKernelsTest, TheTestValuesDependOnTheOrderOfSums) {
  Random rng;
  const int64_t in = 240, out = 321;
  const Layer l = MakeLayer(kNnFloatLinear, 1, in, out, &rng);
  std::vector<float> forward(out);
  nn_affine_float(kNnFloatLinear, 1, in, out, l.x.data(), l.weights.data(), nullptr,
                  forward.data());
  int differ = 0;
  for (int64_t j = 0; j < out; ++j) {
    float acc = 0.0f;
    for (int64_t k = in - 1; k >= 0; --k) {
      float w;
      std::memcpy(&w, &l.weights[static_cast<size_t>((j * in + k) * 4)], 4);
      acc = std::fma(w, l.x[static_cast<size_t>(k)], acc);
    }
    if (acc != forward[static_cast<size_t>(j)]) ++differ;
  }
  EXPECT_GT(differ, out / 2);
}

// A loaded model carries packed float and half layers; a network run on
// them gives the bits of the same network run on the scalar chains.
TEST(NnFloatKernelsTest, PackedModelRunsLikeTheScalarChains) {
  testing::NetSection s;
  s.input_dim = 37;
  s.types = {kNnFloatAffine, kNnHalfRelu, kNnFloatSigmoid, kNnHalfLinear};
  s.dims = {37, 50, 19, 9, 11};
  s.layer_count = 4;
  Random rng;
  for (size_t i = 0; i < s.types.size(); ++i) {
    const Layer l = MakeLayer(s.types[i], 0, s.dims[i], s.dims[i + 1], &rng, true);
    s.weights.insert(s.weights.end(), l.weights.begin(), l.weights.end());
    for (size_t b = 0; b + 4 <= l.biases.size(); b += 4) {
      int32_t v;
      std::memcpy(&v, &l.biases[b], 4);
      s.biases.push_back(v);
    }
  }
  testing::ModelBytes bytes;
  bytes.Header("packed", kNnAllFloatFormat, 0, 1);
  s.AppendTo(&bytes, false);
  testing::TempDir dir;
  const std::string path = dir.File("packed.model");
  testing::WriteFile(path, bytes.str());
  nn_model* model = nn_model_load(path.c_str());
  ASSERT_NE(nullptr, model);
  ASSERT_NE(nullptr, model->arrays->packed);
  for (int i = 0; i < 4; ++i) EXPECT_NE(nullptr, model->arrays->packed[i].weights) << i;

  constexpr int kFrames = 3;
  std::vector<float> x(static_cast<size_t>(kFrames) * 37);
  for (float& v : x) v = static_cast<float>(static_cast<int32_t>(rng.Next() >> 16) - 32768) / 4096;
  std::vector<float> packed_out, scalar_out;
  {
    testing::NetHarness h(model, kFrames);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(kNnOk, h.Run(x.data(), 0, kNnInputFloat, kFrames, &packed_out));
  }
  nn_packed_layer* packed = model->arrays->packed;
  model->arrays->packed = nullptr;  // the runtime falls back to the scalar chains
  {
    testing::NetHarness h(model, kFrames);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(kNnOk, h.Run(x.data(), 0, kNnInputFloat, kFrames, &scalar_out));
  }
  model->arrays->packed = packed;
  nn_model_free(model);
  ASSERT_EQ(scalar_out.size(), static_cast<size_t>(kFrames) * 11);
  ASSERT_EQ(scalar_out.size(), packed_out.size());
  for (size_t i = 0; i < scalar_out.size(); ++i) {
    EXPECT_EQ(0, std::memcmp(&scalar_out[i], &packed_out[i], 4)) << i;
  }
}

// The generic set where there is no vector set, and the vector set of the
// target where there is one.
TEST(NnFloatKernelsTest, NativeSetFollowsTheTarget) {
#if defined(__ARM_NEON) && defined(__aarch64__)
  EXPECT_STREQ("neon", nn_native_float_kernels().name);
#elif defined(__x86_64__)
  EXPECT_STREQ(platform::CpuHasAvx2Fma() ? "avx2" : "generic", nn_native_float_kernels().name);
#else
  EXPECT_STREQ("generic", nn_native_float_kernels().name);
#endif
}

}  // namespace
}  // namespace aec
}  // namespace redezur
