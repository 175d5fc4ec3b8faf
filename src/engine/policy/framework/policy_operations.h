#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_OPERATIONS_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_OPERATIONS_H

#include <string>

namespace redezur {

// Names the per-frame paths ask the policy's gate about, made once: a name
// built per call would cost a heap allocation per audio frame.
namespace policy_operation {
inline const std::string kUpdateDataOnlyVad = "UpdateDataOnlyVad";
inline const std::string kUpdateDataOnlyAec = "UpdateDataOnlyAec";
inline const std::string kUpdateDataAecVad = "UpdateDataAecVad";
inline const std::string kSendDataToOrv = "SendDataToOrv";
inline const std::string kSendDataToVad = "SendDataToVad";
inline const std::string kSendDataToOutside = "SendDataToOutside";
inline const std::string kSendDataToVadAsleep = "SendDataToVadAsleep";
inline const std::string kSendDataToVadAwake = "SendDataToVadAwake";
inline const std::string kSendDataToKwsAwake = "SendDataToKwsAwake";
inline const std::string kSendDataToKwsAwakeResponding = "SendDataToKwsAwakeResponding";
inline const std::string kUpdateAudioData = "UpdateAudioData";
inline const std::string kUpdateRefData = "UpdateRefData";
}  // namespace policy_operation

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_POLICY_OPERATIONS_H
