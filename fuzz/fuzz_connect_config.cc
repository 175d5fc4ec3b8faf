// Connect JSON from the host: the engine and protocol keys of every chain
// and mode must parse without crashing, throwing or leaking.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conversation/model/conv_config.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  redezur::ConvConfig config(nullptr);
  config.UpdateConvConfig(nullptr, text.c_str(), true);
  redezur::ConvConfig copy(config);
  copy.UpdateConvConfig(&config, nullptr, true);
  (void)copy.GetRefFrameLen();
  (void)copy.GetKwsWordList();
  for (const std::string& name : copy.orv_config.GetExtendParamsNames()) {
    for (const std::string& key : copy.orv_config.GetExtendParamsKeys(name)) {
      (void)copy.orv_config.GetExtendParams(key);
    }
  }
  copy.orv_config.SetEnableServerVadStart(size % 2 == 0);
  copy.orv_config.SetVoiceDetectionEnabled(size % 3 == 0);
  copy.orv_config.SetFormat("opus");

  // The protocol keys alone, for every mode and both chains.
  for (int chain = 0; chain < 2; ++chain) {
    redezur::OrvConfig orv;
    orv.UpdateOrvConfig(text.c_str(), static_cast<int>(size % 8), chain);
  }
  return 0;
}
