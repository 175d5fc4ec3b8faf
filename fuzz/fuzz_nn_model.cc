// Seed corpus: fuzz/corpus/nn_model/, models written by tests/aec/nn/nn_fixture_gen.py.
// Compact network model files as a file system could hand them over: the
// loader, the model checks, and for models that pass, a net laid out in
// caller memory and run on a few frames drawn from the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_model.h"
#include "aec/nn/nn_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace redezur::aec;
  static const std::string path = "/tmp/fuzz_nn_model." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  nn_model* model = nn_model_load(path.c_str());
  if (model == nullptr) return 0;
  nn_model_input_dim(model);
  nn_model_output_dim(model);
  if (nn_model_check(model) == kNnModelUsable) {
    const int frames = 2;
    const int arena_size = nn_net_arena_size(model, frames, 1);
    const int state_size = nn_net_state_size(model, frames, 1);
    const int dim = nn_model_input_dim(model);
    // Keep each run small; the checks already bound every size.
    if (arena_size > 0 && state_size > 0 && arena_size < (1 << 22) && state_size < (1 << 22) &&
        dim < 4096) {
      std::vector<uint8_t> arena(static_cast<size_t>(arena_size), 0);
      std::vector<uint8_t> state(static_cast<size_t>(state_size), 0);
      nn_net* net = nullptr;
      if (nn_net_create(&net, model, arena.data(), frames, 1) != nullptr &&
          nn_net_state_init(net, model, state.data()) == 0) {
        std::vector<float> x(static_cast<size_t>(dim) * frames);
        for (size_t i = 0; i < x.size(); ++i) {
          x[i] = (static_cast<float>(data[i % size]) - 128.0f) / 16.0f;
        }
        std::vector<int32_t> xi(x.size());
        for (size_t i = 0; i < xi.size(); ++i)
          xi[i] = static_cast<int32_t>(data[(i * 7) % size]) << 20;
        nn_output out{};
        for (int call = 0; call < 3; ++call) {
          nn_net_run(net, x.data(), 0, kNnInputFloat, frames, &out);
          nn_net_run(net, xi.data(), 12, kNnInputFixed, 1, &out);
        }
        nn_net_reset(net);
        nn_net_run(net, x.data(), 0, kNnInputFloat, 1, &out);
      }
    }
  }
  nn_model_free(model);
  return 0;
}
