/*
 * Creates and destroys detector engines and shares one loaded network among those whose model
 * paths resolve to the same key. The static functions take a process-wide lock and forward to a
 * single manager, which finds or loads the network, builds a front end and keeps the new engine
 * only if it reports no misfit. Results own their buffers and are freed without consulting the
 * manager's lists.
 */
#include "common/engine_core/vad/pim_vad_impl.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/nn_vad_options.h"

namespace deradudo {
namespace {

// Both live to the process exit: a host may tear its detector down in an
// exit handler or a static's destructor, which the exit runs after the
// destructor of a manager made later than they were (and its engines with
// it).
std::recursive_mutex& ManagerMutex() {
  // Initialisation of a local static is thread-safe, so the first callers may arrive here
  // together.
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

PimVadImpl& Manager() {
  static PimVadImpl* manager = new PimVadImpl;
  return *manager;
}

}  // namespace

PimVadImpl::~PimVadImpl() {
  // Engines go before networks, since each engine keeps a pointer to the network it was made with.
  for (NNVad* e : engines_) delete e;
  engines_.clear();
  for (auto& kv : nets_) redezur::aec::nn_model_free(kv.second);
  nets_.clear();
}

std::string PimVadImpl::ResolveModelPath(const std::string& cfg_path,
                                         const std::string& model_path) {
  // A path given by the caller wins; the configuration is read only when there is none.
  std::string path = model_path;
  if (path.empty()) {
    NNVadOptions opts;
    ParseOptions po("vad params initialize");
    // The options are registered before the file is read, so that the parser has a place to store
    // what it finds.
    opts.Register(&po, "NNVAD");
    po.ReadConfigFile(cfg_path);
    path = opts.vad_model_path;
  }
  if (path.empty()) return path;
  char resolved[PATH_MAX];
  // Relative paths and symbolic links to one file collapse into one key, so the network is loaded
  // once. When the path cannot be resolved it is kept as given, and the load that follows reports
  // it.
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

const redezur::aec::nn_model* PimVadImpl::NetFor(const std::string& key) {
  auto it = nets_.find(key);
  if (it != nets_.end()) return it->second;
  redezur::aec::nn_model* net = redezur::aec::nn_model_load(key.c_str());
  if (net == nullptr) {
    DERADUDO_LOG_FROM("Error", "LoadNet") << "cannot load the vad model " << key;
    return nullptr;
  }
  nets_.emplace(key, net);
  return net;
}

PimVad* PimVadImpl::Create(const char* cfg_path, const char* model_path) {
  const std::string cfg = cfg_path != nullptr ? cfg_path : "";
  if (cfg.empty()) {
    DERADUDO_LOG_FROM("Error", "LoadNet") << "Invalid cfg file! " << cfg << "not exit!\n";
    return nullptr;
  }
  const std::string key = ResolveModelPath(cfg, model_path != nullptr ? model_path : "");
  if (key.empty()) {
    DERADUDO_LOG_FROM("Error", "LoadNet") << "no vad model path given in " << cfg;
    return nullptr;
  }
  const redezur::aec::nn_model* net = NetFor(key);
  if (net == nullptr) return nullptr;
  std::unique_ptr<VadFrontEnd> fe = MakeVadFrontEnd();
  if (fe == nullptr) {
    DERADUDO_LOG_FROM("Error", "NNVad") << "no feature front end for the vad";
    return nullptr;
  }
  // The engine takes over the front end but only borrows the network, which stays in nets_.
  auto* engine = new NNVad(cfg.c_str(), net, std::move(fe));
  // A detector that could never score is refused here, not left to log
  // every block it is given.
  const std::string unfit = engine->Unfit();
  if (!unfit.empty()) {
    DERADUDO_LOG_FROM("Error", "NNVad")
        << "the vad options " << cfg << " and network " << key << " do not fit: " << unfit;
    // The refused engine was not yet listed in engines_, so it is deleted directly, and the scan
    // below sees only other users of the network.
    delete engine;
    // A network no engine uses is read again next time: the file may be
    // put right in between.
    bool used = false;
    for (const NNVad* e : engines_) used = used || e->network() == net;
    if (!used) {
      // NetFor has put the key in the map by now, so this lookup adds nothing; it yields the
      // non-const pointer that freeing needs.
      redezur::aec::nn_model_free(nets_[key]);
      nets_.erase(key);
    }
    return nullptr;
  }
  engines_.push_back(engine);
  return engine;
}

void PimVadImpl::Destroy(PimVad* vad) {
  if (vad == nullptr) return;
  // The pointer is compared before it is used, so one that is not listed is never dereferenced.
  // The network stays loaded for later engines even when its last user goes.
  for (auto it = engines_.begin(); it != engines_.end(); ++it) {
    if (*it == vad) {
      engines_.erase(it);
      delete vad;
      return;
    }
  }
}

size_t PimVadNetworkCount() {
  std::lock_guard<std::recursive_mutex> lock(ManagerMutex());
  return Manager().network_count();
}

PimVad* PimVad::Create(const char* cfg_path, const char* model_path) {
  std::lock_guard<std::recursive_mutex> lock(ManagerMutex());
  return Manager().Create(cfg_path, model_path);
}

void PimVad::Destroy(PimVad* vad) {
  std::lock_guard<std::recursive_mutex> lock(ManagerMutex());
  Manager().Destroy(vad);
}

void PimVad::FreeResult(PimVadResult** result) {
  { std::lock_guard<std::recursive_mutex> lock(ManagerMutex()); }
  // From here on no lock is held, so a result must be freed by one thread at a time.
  if (result == nullptr || *result == nullptr) return;
  PimVadResult* r = *result;
  if (r->segments != nullptr) {
    // Each piece has its own array, which must go before the segment array that holds the pointers
    // to it.
    for (int32_t i = 0; i < r->segment_count; ++i) delete[] r->segments[i].data;
    delete[] r->segments;
  }
  delete r->snr;
  delete[] r->frame_probs;
  delete r;
  *result = nullptr;
}

void PimVad::FreeSegmentResult(PimVadSegmentResult** result) {
  { std::lock_guard<std::recursive_mutex> lock(ManagerMutex()); }
  if (result == nullptr || *result == nullptr) return;
  PimVadSegmentResult* r = *result;
  // The same order as in FreeResult, without an SNR record to delete.
  if (r->segments != nullptr) {
    for (int32_t i = 0; i < r->segment_count; ++i) delete[] r->segments[i].data;
    delete[] r->segments;
  }
  delete[] r->frame_probs;
  delete r;
  *result = nullptr;
}

}  // namespace deradudo
