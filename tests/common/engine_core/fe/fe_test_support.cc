/*
 * Loads test fixtures and runs a FrontendPipeline over speech samples, collecting its features as
 * a matrix with one row per frame. A test makes a pipeline from option text, passes it with the
 * samples to RunPipeline and can compare the result with a stored matrix. Problems are reported
 * through EXPECT, so they mark the test as failed but the helper still returns.
 */
#include "fe_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace deradudo {
namespace fe_test {

std::string FixturePath(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/fe/" + name;
}

std::vector<int16_t> ReadSpeech(const std::string& name) {
  std::ifstream is(FixturePath(name), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped: 5 bytes give 2 samples. A file that cannot be opened gives an
  // empty vector.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first, so 0x34 0x12 gives 0x1234. Going through uint8_t keeps a byte of
    // 0x80 or more from spreading its sign over the other half.
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

Matrix ReadMatrix(const std::string& name) {
  std::ifstream is(FixturePath(name), std::ios::binary);
  Matrix m;
  // The file starts with two 4-byte counts in host order, followed by the floats row by row.
  is.read(reinterpret_cast<char*>(&m.rows), 4);
  is.read(reinterpret_cast<char*>(&m.cols), 4);
  m.values.resize(static_cast<size_t>(m.rows) * m.cols);
  is.read(reinterpret_cast<char*>(m.values.data()),
          static_cast<std::streamsize>(m.values.size() * sizeof(float)));
  EXPECT_TRUE(is.good()) << name;
  return m;
}

Matrix RunPipeline(FrontendPipeline* pipeline, const std::vector<int16_t>& samples, size_t chunk) {
  // For empty samples chunk stays 0, which does no harm as the loop below then never runs.
  if (chunk == 0) chunk = samples.size();
  Matrix m;
  m.cols = static_cast<int32_t>(pipeline->FeatureDim());
  xnnFloatRuntimeMatrix out;
  auto drain = [&]() {
    const uint64_t n = pipeline->ReadFeatures(1000000, out);
    for (uint64_t f = 0; f < n; ++f) {
      // Each frame is a column in out, and appending the columns one after another turns them into
      // rows.
      m.values.insert(m.values.end(), out.Col(f), out.Col(f) + m.cols);
      ++m.rows;
    }
  };
  for (size_t pos = 0; pos < samples.size(); pos += chunk) {
    const size_t n = std::min(chunk, samples.size() - pos);
    // n * 2 is the size of n samples in bytes; the last chunk may be shorter than the others.
    EXPECT_TRUE(pipeline->PushAudio(samples.data() + pos, static_cast<int32_t>(n * 2), 2));
    drain();
  }
  // Frames held back until later input arrives can come out once the end is announced, hence the
  // second drain.
  pipeline->InputFinished();
  drain();
  return m;
}

std::unique_ptr<FrontendPipeline> MakePipeline(const std::string& options) {
  auto p = std::make_unique<FrontendPipeline>();
  EXPECT_EQ(p->InitFromConfig(options, "", false), 0) << options;
  return p;
}

}  // namespace fe_test
}  // namespace deradudo
