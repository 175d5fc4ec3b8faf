// Per-pdf threshold files ("pdf threshold" lines). The reader must keep
// within the table the caller sized, whatever ids the file names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/pdf_threshold_file.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string path = fuzz_loader::ScratchDir() + "/pdf_thresholds.txt";
  fuzz_loader::WriteBytes(path, data, size);
  constexpr int32_t kPdfs = 16;
  std::vector<float> thresholds(kPdfs, 1.0f);
  deradudo::ReadPdfidThreshold(path, kPdfs, &thresholds);
  if (thresholds.size() != static_cast<size_t>(kPdfs)) std::abort();
  return 0;
}
