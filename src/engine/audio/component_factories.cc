// Registration point of the local detector maker.
#include <atomic>

#include "engine/audio/vad.h"
#include "engine/audio/vad_impl.h"

namespace redezur {

namespace {
// The local detector unless a test installs another maker.
std::atomic<Vad::Factory> g_vad_factory{&VadImpl::Make};
}  // namespace

void Vad::SetFactory(Factory factory) { g_vad_factory = factory; }

Vad* Vad::Create(const char* config_path, const char* resource_dir, bool kws_mode,
                 const char* name) {
  Factory factory = g_vad_factory;
  return factory != nullptr ? factory(config_path, resource_dir, kws_mode, name) : nullptr;
}

int Vad::Destroy(Vad* vad) {
  // The local detector is released (its lines, its engine) before it goes.
  auto* impl = dynamic_cast<VadImpl*>(vad);
  if (impl != nullptr || vad == nullptr) return VadImpl::Destroy(impl);
  delete vad;  // another maker's detector
  return kVadOk;
}

}  // namespace redezur
