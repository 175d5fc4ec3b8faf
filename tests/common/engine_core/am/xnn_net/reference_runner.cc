/*
 * Trades data with a Python script through files in one directory: a matrix becomes a raw float32
 * file plus a text line with its shape, a parameter just a text line. Put and Set gather those
 * lines in memory, so they must come before Run, which writes them out, starts the script and
 * parses the result shapes. Get looks names up in those shapes and therefore needs a Run that
 * returned true. The free functions fill and compare matrices for the tests.
 */
#include "reference_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/base/child_process.h"

namespace deradudo {
namespace testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
std::string Script() {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/common/engine_core/am/xnn_net/xnn_reference.py";
}
}  // namespace

void ReferenceRunner::Put(const std::string& name, const xnnRuntimeColumnMatrix<float>& m) {
  std::string bytes;
  bytes.reserve(m.Rows() * m.Cols() * sizeof(float));
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    // Appending rows * 4 bytes per column drops the stride padding, so the file holds exactly rows
    // * cols floats in column order.
    bytes.append(reinterpret_cast<const char*>(m.Col(k)), m.Rows() * sizeof(float));
  }
  redezur::testing::WriteFile(dir_.File(name + ".f32"), bytes);
  shapes_ += name + " " + std::to_string(m.Rows()) + " " + std::to_string(m.Cols()) + "\n";
}

void ReferenceRunner::Set(const std::string& name, double value) {
  // 17 significant digits bring a double back unchanged from text.
  std::ostringstream os;
  os.precision(17);
  os << name << " " << value << "\n";
  params_ += os.str();
}

bool ReferenceRunner::Run(const std::string& family) {
  std::ifstream probe(kPython);
  if (!probe) {
    skipped_ = "no /usr/bin/python3";
    return false;
  }
  redezur::testing::WriteFile(dir_.File("shapes.txt"), shapes_);
  redezur::testing::WriteFile(dir_.File("params.txt"), params_);
  std::string out;
  const int rc = redezur::testing::RunCommand({kPython, Script(), family, dir_.path()}, &out);
  // Looked at before the exit code, so that a missing module leads to a skip and not to a failure.
  if (out.find("missing-module") != std::string::npos) {
    skipped_ = "reference module missing: " + out;
    return false;
  }
  if (rc != 0) {
    ADD_FAILURE() << "reference failed (" << rc << "): " << out;
    return false;
  }
  std::istringstream lines(redezur::testing::ReadFile(dir_.File("out_shapes.txt")));
  std::string name;
  uint64_t rows = 0, cols = 0;
  // Results of an earlier Run must not be found under their old names.
  out_shapes_.clear();
  while (lines >> name >> rows >> cols) out_shapes_[name] = {rows, cols};
  engine_ = redezur::testing::ReadFile(dir_.File("engine.txt"));
  return true;
}

void ReferenceRunner::Get(const std::string& name, xnnFloatRuntimeMatrix* out) const {
  auto it = out_shapes_.find(name);
  ASSERT_NE(it, out_shapes_.end()) << name;
  const std::string bytes = redezur::testing::ReadFile(dir_.File("out_" + name + ".f32"));
  const uint64_t rows = it->second.first, cols = it->second.second;
  // A truncated file must stop here, before the copy below reads past its end.
  ASSERT_EQ(bytes.size(), rows * cols * sizeof(float)) << name;
  out->Resize(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    std::memcpy(out->Col(k), bytes.data() + k * rows * sizeof(float), rows * sizeof(float));
  }
}

void FillRandom(xnnRuntimeColumnMatrix<float>& m, std::mt19937& rng, float lo, float hi) {
  // Values are drawn column by column, so the shape and the generator's state fix every element.
  std::uniform_real_distribution<float> dist(lo, hi);
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    for (uint64_t r = 0; r < m.Rows(); ++r) m.At(r, k) = dist(rng);
  }
}

float MaxAbsDiff(const xnnRuntimeColumnMatrix<float>& a, const xnnRuntimeColumnMatrix<float>& b) {
  EXPECT_EQ(a.Rows(), b.Rows());
  EXPECT_EQ(a.Cols(), b.Cols());
  // Infinity exceeds any finite tolerance, so callers comparing with EXPECT_LE fail as well.
  if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) return INFINITY;
  float worst = 0.0f;
  for (uint64_t k = 0; k < a.Cols(); ++k) {
    for (uint64_t r = 0; r < a.Rows(); ++r) {
      const float d = std::fabs(a.At(r, k) - b.At(r, k));
      if (!(d <= worst)) worst = d;  // NaN counts as the worst
    }
  }
  return worst;
}

}  // namespace testing
}  // namespace deradudo
