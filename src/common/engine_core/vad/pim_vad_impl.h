#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_IMPL_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_IMPL_H

#include <list>
#include <map>
#include <string>

#include "aec/nn/nn_model.h"

namespace deradudo {

class NNVad;
class PimVad;

// The process-wide owner of the detector networks and of every live engine.
// Networks are shared by all engines made from the same model file; a file
// that fails to load is not remembered, so a later creation tries again.
class PimVadImpl {
 public:
  PimVadImpl() = default;
  virtual ~PimVadImpl();
  PimVadImpl(const PimVadImpl&) = delete;
  PimVadImpl& operator=(const PimVadImpl&) = delete;

  PimVad* Create(const char* cfg_path, const char* model_path);
  void Destroy(PimVad* vad);

  // The key a model path is registered under: the path itself, or the
  // configuration's vad-model-path when it is empty, made canonical when the
  // file exists. Empty when there is none.
  static std::string ResolveModelPath(const std::string& cfg_path, const std::string& model_path);
  // Number of networks loaded and kept.
  size_t network_count() const { return nets_.size(); }

 private:
  const redezur::aec::nn_model* NetFor(const std::string& key);

  std::map<std::string, redezur::aec::nn_model*> nets_;
  std::list<NNVad*> engines_;
};

// The manager under its lock, for tests that look at the registry.
size_t PimVadNetworkCount();

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_PIM_VAD_IMPL_H
