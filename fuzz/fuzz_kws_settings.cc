// The keyword service's JSON settings file ("kws" member, keys
// "kws_param_..."), read as the service reads it, and its run record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/engine_core/kws/kws_impl_cfg.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return "/tmp/fuzz_kws_settings_" + std::to_string(getpid()) + ".json";
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (written) {
    voredurera::KwsImplCfg config;
    config.Load(path.c_str());
    (void)config.Snapshot();
    config.PutRunRecord("fuzz", 1.5);
    (void)config.RunRecord();
  }
  std::remove(path.c_str());
  return 0;
}
