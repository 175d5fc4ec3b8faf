// The detector's settings file of the workspace (vq_cei.json), read as the
// audio engine reads it when it makes the detector.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/audio/vad_impl_cfg.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return "/tmp/fuzz_vq_cei_" + std::to_string(getpid()) + ".json";
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (written) {
    redezur::VadImplCfg config;
    config.Load(path);
  }
  std::remove(path.c_str());
  return 0;
}
