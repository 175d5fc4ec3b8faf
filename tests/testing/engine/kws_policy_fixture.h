#ifndef REDEZUR_TESTS_TESTING_ENGINE_KWS_POLICY_FIXTURE_H
#define REDEZUR_TESTS_TESTING_ENGINE_KWS_POLICY_FIXTURE_H

// The wake-word policy in an engine without its three threads: the test
// thread dispatches the policy's messages and hands it the service's
// events, the audio engine runs the scripted detector and spotter, and the
// host's events arrive on the policy's callback thread.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "testing/base/log_capture.h"
#include "testing/engine/kws_doubles.h"
#include "testing/engine/ws_policy_fixture.h"

namespace redezur {
namespace testing {

class KwsPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // A connected conversation in protocol mode ws_version, Listening and
  // Started, with the connect JSON members in extra.
  void Make(int ws_version = 1, const std::string& extra = std::string(),
            const EtMgrSettings& tracker = QuietTracker());
  // Upload to a closed loopback port: refused at once, never the network.
  static EtMgrSettings QuietTracker();

  // Dispatches one policy message on this thread; its result.
  int Dispatch(EasyMessage message);
  int Dispatch(int32_t code, int32_t param1 = 0, int32_t param2 = 0, int32_t param3 = 0,
               int64_t param4 = 0);
  // A keyword notice as the spotter's listener posts it.
  int DispatchKeyword(int32_t code, const std::string& keyword, const std::string& tag,
                      int32_t type, int32_t credibility, const std::string& confidence);
  // A service event with this header name and payload, through the
  // policy's protocol-event callback.
  void ServiceEvent(const std::string& name, const Json::Value& payload = Json::Value());
  void DialogTo(const std::string& state);
  // Every host event delivered so far, their texts parsed: a marker is
  // posted behind them and waited for.
  std::vector<Json::Value> HostJson();
  std::vector<std::string> HostTexts();
  std::vector<std::string> ProtocolCalls();
  // Fills a ring with ms of 16-bit audio whose bytes count up from 0.
  static void FillRing(RingBuffer& ring, int ms);

  MixKwsDuplexProcessPolicy& policy() { return *policy_; }
  AudioProcessHandler& rings() { return *engine_->audio_handler; }
  ScriptedDetector& detector() { return *ScriptedEnginesScope::detector(); }
  ScriptedSpotter& spotter() { return *ScriptedEnginesScope::spotter(); }
  ConvConfig& config() { return engine_->config; }

  LogCapture logs_;
  ScriptedEnginesScope engines_;
  HostRecorder host_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<MixKwsDuplexProcessPolicy> policy_;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_KWS_POLICY_FIXTURE_H
