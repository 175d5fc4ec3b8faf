// Confidence model lists and their networks. The input up to the first NUL
// is the list ("name type base" lines); the rest, when there is any, stands
// in for the ".net" of the one model folder the list can name (cc/wi), whose
// transform and priors come from the recognizer tests. A model that loads
// scores one column.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/confidence_model_set.h"
#include "common/engine_core/kwsr/recognizer/confidence_network_loader.h"
#include "fuzz_loader_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string dir = [] {
    const std::string scratch = fuzz_loader::ScratchDir();
    const std::string cc = scratch + "/cc";
    mkdir(cc.c_str(), 0700);
    const std::string from = fuzz_loader::OracleFeatDir() + "/cc/wi";
    for (const char* ending : {".mvn", ".pri", ".net"}) {
      fuzz_loader::CopyFile(from + ending, cc + "/wi" + ending);
    }
    fuzz_loader::CopyFile(from + ".net", scratch + "/wi.net.orig");
    return scratch;
  }();
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t list_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  fuzz_loader::WriteBytes(dir + "/cc.scp", data, list_size);
  if (nul != nullptr) {
    fuzz_loader::WriteBytes(dir + "/cc/wi.net", nul + 1, size - list_size - 1);
  } else {
    fuzz_loader::CopyFile(dir + "/wi.net.orig", dir + "/cc/wi.net");
  }
  static const char* const kQuantizations[] = {"32bit", "16bit", "8bit"};
  const char* quantization = kQuantizations[size % 3];
  deradudo::ConfidenceClassifierModelSet set;
  if (set.ReadFromScp(dir + "/cc.scp", dir, quantization, "",
                      deradudo::XnnConfidenceNetworkLoader()) != 0) {
    return 0;
  }
  for (const auto& [name, model] : set.models()) {
    deradudo::ConfidenceNetwork* network = model->network();
    if (network == nullptr || network->InputDim() == 0) continue;
    const std::vector<float> column(network->InputDim(), 0.5f);
    network->ClassOneLogProb(column.data());
  }
  return 0;
}
