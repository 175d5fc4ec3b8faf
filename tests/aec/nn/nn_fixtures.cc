/*
 * Gives tests a directory of generated data, raw file contents and a net to run. NetHarness sizes
 * and owns the arena and state blocks, builds the net inside them, and Run turns mantissa and
 * exponent output into floats; callers check ok() before Run.
 */
#include "aec/nn/nn_fixtures.h"

#include <fstream>
#include <iterator>
#include <memory>

#include "aec/nn/nn_convert.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

const std::string& NnFixtureDir() {
  static TempDir* dir = new TempDir();
  // The static initializer runs the generator once; after a nonzero exit code the path stays empty
  // and later calls do not retry.
  static const std::string path = [] {
    std::string script = std::string(REDEZUR_SOURCE_DIR) + "/tests/aec/nn/nn_fixture_gen.py";
    int rc = RunCommand({"/usr/bin/python3", script, dir->path()});
    return rc == 0 ? dir->path() : std::string();
  }();
  return path;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

NetHarness::NetHarness(const aec::nn_model* model, int max_frames, int streams)
    : model_(model), streams_(streams) {
  int arena = aec::nn_net_arena_size(model, max_frames, streams);
  int state = aec::nn_net_state_size(model, max_frames, streams);
  if (arena <= 0 || state <= 0) return;
  arena_.assign(static_cast<size_t>(arena), 0);
  state_.assign(static_cast<size_t>(state), 0);
  // The end pointer shows how far the net reaches, so one that passes the end of the arena counts
  // as failed.
  uint8_t* end = aec::nn_net_create(&net_, model, arena_.data(), max_frames, streams);
  if (end == nullptr || end > arena_.data() + arena_.size() ||
      aec::nn_net_state_init(net_, model, state_.data()) != 0) {
    net_ = nullptr;
  }
}

int NetHarness::Run(const void* input, int exponent, int kind, int frames,
                    std::vector<float>* values, int* produced) {
  aec::nn_output out{};
  int rc = aec::nn_net_run(net_, input, exponent, kind, frames, &out);
  if (produced != nullptr) *produced = out.frames;
  if (rc != 0 || values == nullptr) return rc;
  const int dim = aec::nn_model_output_dim(model_);
  // Rows are stream-major: each stream's produced frames in turn.
  for (int f = 0; f < out.frames * streams_; ++f) {
    // Values in row f share one exponent. With dim 2, row 3 reads values 6 and 7.
    for (int j = 0; j < dim; ++j) {
      values->push_back(aec::nn_element_to_float(out.values[f * dim + j], out.frame_exponents[f]));
    }
  }
  return rc;
}

}  // namespace testing
}  // namespace redezur
