/*
 * Supplies each new engine's front end from a replaceable factory, or a VadPipelineFrontEnd when
 * none is set.
 */
#include "common/engine_core/vad/vad_front_end.h"

#include <mutex>
#include <utility>

#include "common/engine_core/vad/vad_pipeline_front_end.h"

namespace deradudo {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}

VadFrontEndFactory& Factory() {
  static VadFrontEndFactory f;
  return f;
}

}  // namespace

void SetVadFrontEndFactory(VadFrontEndFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // An empty factory brings the default back.
  Factory() = std::move(factory);
}

std::unique_ptr<VadFrontEnd> MakeVadFrontEnd() {
  VadFrontEndFactory f;
  {
    // Copied under the lock but called outside it, so a factory may itself call
    // SetVadFrontEndFactory without deadlock.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    f = Factory();
  }
  if (f) return f();
  return std::unique_ptr<VadFrontEnd>(new VadPipelineFrontEnd);
}

}  // namespace deradudo
