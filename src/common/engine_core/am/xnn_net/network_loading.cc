/*
 * Loads acoustic networks from Kaldi streams or from a set of .mvn, .net and .pri files, checks
 * their shapes against the bytes available, and converts float networks to 8 or 16 bits on
 * request. The stream and file loaders report failure by returning false and can leave a partly
 * filled network. The functions returning a pointer destroy such a network and still return the
 * object, so their callers must look for an empty network, not a null pointer. ReviseNetConfigs
 * works separately on a network that is already loaded.
 */
#include "common/engine_core/am/xnn_net/network_loading.h"

#include <cstdint>
#include <exception>
#include <fstream>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/network_quantizer.h"
#include "common/engine_core/am/xnn_net/network_serializer.h"
#include "common/engine_core/am/xnn_net/network_shape_check.h"
#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/am/xnn_net/nnet2_reader.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/xnn_token_io.h"

namespace deradudo {
namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_net";

constexpr int32_t kFloatPrecision = 32;

std::unique_ptr<xnnNetwork> Convert(std::unique_ptr<xnnNetwork> net, const std::string& precision,
                                    int32_t code) {
  // Networks that are already quantised, and precision strings other than these two, pass through
  // unchanged.
  if (code != kFloatPrecision || (precision != "8bit" && precision != "16bit")) return net;
  // The float network is destroyed when the caller's pointer goes.
  auto converted = std::make_unique<xnnNetwork>();
  const bool ok =
      precision == "8bit" ? quantizeFloat8(*converted, *net) : quantizeFloat16(*converted, *net);
  if (!ok) {
    // A part of a network would score as if it were the whole.
    DERADUDO_LOG_AT("Error", "loadKaldi", kSource) << "conversion to " << precision << " failed";
    converted->Destroy();
  }
  return converted;
}

}  // namespace

bool loadKaldiStream(xnnNetwork& net, std::istream& is, int32_t* precision) {
  // Measured before the header is consumed, so the budget covers the whole record.
  const uint64_t budget = xnnStreamBytesLeft(is);
  try {
    // A binary Kaldi record opens with a zero byte followed by 'B'.
    if (is.get() != 0 || is.get() != 'B') {
      DERADUDO_LOG_AT("Error", "loadKaldi", kSource) << "only support kaldi binary format";
      return false;
    }
    for (;;) {
      std::string token;
      if (!xnnReadToken(is, true, &token)) {
        DERADUDO_LOG_AT("Error", "loadKaldi", kSource) << "invalid dnn model";
        return false;
      }
      bool ok = false;
      if (token == "<QuantNnet>") {
        ok = loadQuantNnet(net, is, precision);
      } else if (token == "<Nnet>") {
        if (precision) *precision = 32;
        ok = loadNet(net, is);
      } else {
        // Tokens other than the two network tags are skipped, so a failed token read is what ends
        // the search when neither tag turns up.
        continue;
      }
      // Only the first network found is loaded; the shape check is skipped if loading it failed.
      return ok && xnnCheckNetworkShapes(net, budget, "loadKaldi");
    }
  } catch (const std::exception& e) {
    DERADUDO_LOG_AT("Error", "loadKaldi", kSource) << "malformed record: " << e.what();
    return false;
  }
}

bool loadKaldiFile(xnnNetwork& net, const std::string& path, int32_t* precision) {
  std::ifstream is(path, std::ios::binary);
  if (!is) {
    DERADUDO_LOG_AT("Error", "loadKaldi", kSource) << "error opening " << path;
    return false;
  }
  return loadKaldiStream(net, is, precision);
}

std::unique_ptr<xnnNetwork> loadKaldiWithPrecision(const std::string& path,
                                                   const std::string& precision) {
  auto net = std::make_unique<xnnNetwork>();
  int32_t code = 0;
  if (!loadKaldiFile(*net, path, &code)) {
    net->Destroy();
    return net;
  }
  return Convert(std::move(net), precision, code);
}

std::unique_ptr<xnnNetwork> loadNnet1Files(const std::string& base, const std::string& precision,
                                           bool with_prior) {
  auto net = std::make_unique<xnnNetwork>();
  const std::string mvn_path = base + ".mvn";
  const std::string net_path = base + ".net";
  const std::string pri_path = base + ".pri";
  std::ifstream mvn(mvn_path, std::ios::binary);
  const uint64_t mvn_bytes = mvn ? xnnStreamBytesLeft(mvn) : 0;
  // A missing transform file is logged and loading goes on without it, whereas one that opens but
  // cannot be read ends the load.
  if (!mvn) {
    DERADUDO_LOG_AT("Error", "loadMvnFile", kSource) << "error opening transform file " << mvn_path;
  } else if (!loadMvnStream(*net, mvn)) {
    net->Destroy();
    return net;
  }
  std::ifstream net_is(net_path, std::ios::binary);
  int32_t code = 0;
  if (!net_is) {
    DERADUDO_LOG_AT("Error", "loadNetFile", kSource) << "error opening " << net_path;
    net->Destroy();
    return net;
  }
  const uint64_t net_bytes = xnnStreamBytesLeft(net_is);
  // Both files feed the same network, so their sizes are added. The sum is capped at UINT64_MAX
  // because wrapping round would turn a huge budget into a tiny one.
  const uint64_t budget = net_bytes > UINT64_MAX - mvn_bytes ? UINT64_MAX : net_bytes + mvn_bytes;
  if (!loadNetStream(*net, net_is, &code, with_prior) ||
      !xnnCheckNetworkShapes(*net, budget, "loadNetFile")) {
    net->Destroy();
    return net;
  }
  // Priors are read only for a float network, and before Convert, which takes that network as its
  // source. A missing prior file is only logged.
  if (with_prior && code == kFloatPrecision) {
    std::ifstream pri(pri_path, std::ios::binary);
    if (!pri) {
      DERADUDO_LOG_AT("Error", "loadPriorFile", kSource) << "error opening " << pri_path;
    } else if (!loadPriorStream(*net, pri)) {
      net->Destroy();
      return net;
    }
  }
  return Convert(std::move(net), precision, code);
}

void ReviseNetConfigs(xnnNetwork& net, int32_t batch_sizes[2]) {
  if (net.Empty()) {
    DERADUDO_LOG_AT("Warning", "ReviseNetConfigs", kSource) << "layer size illegal";
    return;
  }
  // Adds to the caller's value, so batch_sizes[0] must be set beforehand. Layer 0 is not counted
  // and batch_sizes[1] is not touched.
  for (size_t i = 1; i < net.Size(); ++i) batch_sizes[0] += net.Layer(i)->HistoryFrames();
  // Searches backwards for the last recurrent or memory layer and clears the per-block flag on all
  // layers before it. With such layers at 1 and 3, layers 0 to 2 are cleared and 3 onwards keep
  // their setting. Stopping at 1 keeps the unsigned index from wrapping.
  for (size_t k = net.Size() - 1; k >= 1; --k) {
    if (IsRecurrentOrMemoryLayer(net.Layer(k)->LayerType())) {
      for (size_t i = 0; i < k; ++i) net.Layer(i)->SetPerBlock(false);
      return;
    }
  }
}

}  // namespace deradudo
