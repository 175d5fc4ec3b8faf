#ifndef REDEZUR_ENGINE_CONVERSATION_POLICY_FACTORY_H
#define REDEZUR_ENGINE_CONVERSATION_POLICY_FACTORY_H

#include <memory>
#include <string>

namespace redezur {

class ConvEngine;
class ConvProcessPolicy;

// Chooses the policy of a conversation from its interaction mode and chain.
// The policy classes register their constructors here under their class
// names; a supported mode whose policy is not registered is refused like an
// unsupported one (54).
class PolicyFactory {
 public:
  using Creator = std::shared_ptr<ConvProcessPolicy> (*)(ConvEngine* engine,
                                                         bool enable_voice_interrupt);
  static void Register(const std::string& policy_name, Creator creator);

  // 0 and the policy, 54 for a mode the chain does not support (or whose
  // policy is missing), 50 for a mode outside 0..6.
  static int Create(ConvEngine* engine, int conv_mode, int chain_mode,
                    std::shared_ptr<ConvProcessPolicy>* policy);
};

}  // namespace redezur

#endif  // REDEZUR_ENGINE_CONVERSATION_POLICY_FACTORY_H
