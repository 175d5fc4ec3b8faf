// Seed corpus: fuzz/corpus/flayer_model/, models written by tests/aec/dtd/flayer_fixture_gen.py.
// Float layer model text files: the line reader, the network builder with
// its shape checks, and for networks that build, a few frames through them;
// then the same file as the double-talk detector's model stage.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aec/common/spectral_arrays.h"
#include "aec/dtd/dtd_model.h"
#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/flayer_rows.h"
#include "aec/dtd/flnet.h"
#include "aec/dtd/read_int_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace redezur::aec;
  static const std::string path = "/tmp/fuzz_flayer_model." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  int64_t count = 0;
  int32_t* values = nullptr;
  if (read_int_lines(path.c_str(), &count, &values) != kFlOk) return 0;
  flnet* net = nullptr;
  if (flnet_build(1, 1, reinterpret_cast<float*>(values), count, &net) == kFlOk) {
    const flayer_ops& last = net->slots[net->layer_count - 1].ops;
    fl_matrix in{}, out{};
    if (fl_matrix_create(net->channels, flnet_input_dim(net), false, &in) == kFlOk &&
        fl_matrix_create(last.numouts(last.object), flnet_output_dim(net), false, &out) == kFlOk) {
      for (int t = 0; t < 3; ++t) {
        for (int32_t r = 0; r < in.rows; ++r) {
          for (int32_t k = 0; k < in.len; ++k) in.row[r][k] = 0.25f * (t + 1) - 0.01f * k;
        }
        flnet_forward(net, &in, &out);
      }
      flnet_reset(net);
    }
    fl_matrix_free(&in);
    fl_matrix_free(&out);
    flnet_free(net);
  }
  std::free(values);

  const dtd_model_config config{1, 1, 1, 320, 0.0f, 0.3f, 0.2f, path.c_str()};
  dtd_model* model = nullptr;
  if (dtd_model_create(&config, &model) == kFlOk) {
    redezur::complex_matrix* spectra = nullptr;
    if (redezur::complex_matrix_create(1, 320, false, &spectra) == 0) {
      for (int32_t k = 0; k < 640; ++k) spectra->row[0][k] = 0.001f * (k % 17);
      const dtd_model_input input{spectra, spectra};
      dtd_model_process(model, &input);
      redezur::complex_matrix_free(spectra);
    }
    dtd_model_free(model);
  }
  return 0;
}
