// The spotter's factory functions and its state names.
#include <atomic>

#include "common/engine_core/kws/kws.h"
#include "common/engine_core/kws/kws_codes.h"
#include "common/engine_core/kws/kws_impl.h"
#include "runtime/log/log_macros.h"

namespace voredurera {

namespace {
constexpr const char* kTag = "Kws";
std::atomic<Kws::Factory> g_kws_factory{nullptr};
}  // namespace

void Kws::SetFactory(Factory factory) { g_kws_factory = factory; }

Kws* Kws::Create(const char* config_path, const char* resource_dir, const char* packed_file,
                 const char* name, int value) {
  Factory factory = g_kws_factory;
  if (factory != nullptr) return factory(config_path, resource_dir, packed_file, name, value);
  // The engine passes no audio cache: the service keeps its own.
  return KwsImpl::Create(config_path, resource_dir, packed_file, name, nullptr);
}

int Kws::Destroy(Kws** kws) {
  RZ_LOGI(kTag, "kws destroy [begin]");
  int code = 0;
  if (kws != nullptr && *kws != nullptr) {
    code = (*kws)->Release();
    delete *kws;
  }
  RZ_LOGI(kTag, "kws destroy [done]");
  return code;
}

const char* Kws::GetStateName(int state) const {
  return KwsStateName(state < 0 ? GetState() : state);
}

}  // namespace voredurera
