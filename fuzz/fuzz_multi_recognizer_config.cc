// The multi-keyword recognizer's option file over the model set of the
// recognizer tests: the stage selection and every recognizer option the
// text sets. A recognizer that initialises is taken down again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string path = fuzz_loader::ScratchDir() + "/kwsr.cfg";
  fuzz_loader::WriteBytes(path, data, size);
  static const std::string resources = fuzz_loader::OracleFeatDir();
  ConvKelSpeech::PimKwsMultiRecognizerImpl2 recognizer;
  recognizer.InitFromConfig(path.c_str(), resources.c_str(), (size & 1) != 0);
  return 0;
}
