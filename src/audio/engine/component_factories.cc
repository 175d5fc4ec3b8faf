// Registration points of the local detector and spotter makers.
#include <atomic>

#include "audio/engine/kws.h"
#include "audio/engine/vad.h"

namespace redezur {

namespace {
// Atomic, so a maker can be set on one thread while Create loads it on another.
std::atomic<Vad::Factory> g_vad_factory{nullptr};
}  // namespace

void Vad::SetFactory(Factory factory) { g_vad_factory = factory; }

Vad* Vad::Create(const char* config_path, const char* resource_dir, bool kws_mode,
                 const char* name) {
  Factory factory = g_vad_factory;
  // Null when no maker is set, so callers must check the result.
  return factory != nullptr ? factory(config_path, resource_dir, kws_mode, name) : nullptr;
}

int Vad::Destroy(Vad* vad) {
  // Deleting null does nothing, so the same 110 comes back either way.
  delete vad;
  return 110;
}

}  // namespace redezur

namespace voredurera {

namespace {
std::atomic<Kws::Factory> g_kws_factory{nullptr};
}  // namespace

void Kws::SetFactory(Factory factory) { g_kws_factory = factory; }

Kws* Kws::Create(const char* config_path, const char* resource_dir, const char* packed_file,
                 const char* name, int value) {
  Factory factory = g_kws_factory;
  return factory != nullptr ? factory(config_path, resource_dir, packed_file, name, value)
                            : nullptr;
}

int Kws::Destroy(Kws** kws) {
  if (kws == nullptr || *kws == nullptr) return 0;
  // Release runs first because its code is the result and the object is gone after the delete.
  // Clearing the caller's pointer makes a second Destroy return 0.
  const int code = (*kws)->Release();
  delete *kws;
  *kws = nullptr;
  return code;
}

}  // namespace voredurera
