/*
 * Turns an interaction mode and a chain into a policy object. The mode's table row yields a policy
 * name, the name is looked up in a process-wide registry, and the creator found there builds the
 * policy. The registry is filled with the built-in policies on first use; Register and the lookup
 * share its mutex.
 */
#include "engine/conversation/policy_factory.h"

#include <map>
#include <mutex>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/modes/mode_table.h"
#include "redezur/conv_types.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "ConvEngine";

struct Registry {
  std::mutex mutex;
  std::map<std::string, PolicyFactory::Creator> creators;
};

Registry& GetRegistry() {
  // Lives to process exit; starts with the library's own policies.
  static Registry* registry = [] {
    Registry* made = new Registry();
    size_t count = 0;
    const BuiltinPolicy* builtins = BuiltinPolicies(&count);
    // Filled inside the static's initialiser, before any caller can see the registry, so no lock
    // is needed. A later Register under the same name replaces the built-in creator.
    for (size_t i = 0; i < count; ++i) made->creators[builtins[i].name] = builtins[i].creator;
    return made;
  }();
  return *registry;
}

PolicyFactory::Creator Find(const std::string& name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.creators.find(name);
  return it == registry.creators.end() ? nullptr : it->second;
}

}  // namespace

void PolicyFactory::Register(const std::string& policy_name, Creator creator) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.creators[policy_name] = creator;
}

int PolicyFactory::Create(ConvEngine* engine, int conv_mode, int chain_mode,
                          std::shared_ptr<ConvProcessPolicy>* policy) {
  const void* handle = engine != nullptr ? engine->handle : nullptr;
  // Cleared first, so that each failure below leaves the caller with a null policy and not an
  // earlier one.
  policy->reset();
  const ModeRow* row = FindModeRow(conv_mode);
  if (row == nullptr) {
    RZ_LOGE(kTag, "[%p] new process policy failed.", handle);
    return kInitFailed;
  }
  const char* policy_name = nullptr;
  bool voice_interrupt = false;
  if (chain_mode == kChainModeWebsocket) {
    policy_name = row->websocket.name;
  } else if (chain_mode == kChainModeRTC && row->rtc_supported) {
    // One policy serves all modes that RTC supports; the row only decides whether voice may
    // interrupt. On the WebSocket chain that flag stays false.
    policy_name = RtcChainPolicy().name;
    voice_interrupt = row->rtc_voice_interrupt;
  }
  // Null for an unknown chain, for a mode RTC does not support, and for a row without a WebSocket
  // policy.
  if (policy_name == nullptr) {
    RZ_LOGE(kTag, "[%p] unsupport this mode %s with invalid chain_mode(%d)!", handle, row->name,
            chain_mode);
    return kUnsupportedMode;
  }
  Creator creator = Find(policy_name);
  if (creator == nullptr) {
    RZ_LOGE(kTag, "[%p] %s is not available, unsupport this mode %s with chain_mode(%d)!", handle,
            policy_name, row->name, chain_mode);
    return kUnsupportedMode;
  }
  *policy = creator(engine, voice_interrupt);
  if (*policy == nullptr) {
    RZ_LOGE(kTag, "[%p] new process policy failed.", handle);
    return kInitFailed;
  }
  return 0;
}

}  // namespace redezur
