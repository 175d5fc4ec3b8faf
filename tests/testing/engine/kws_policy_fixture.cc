/*
 * Builds a conversation engine by hand around a wake-word policy, with the test thread standing in
 * for the message loop and the service. Make wires engine, policy and audio engine and sets the
 * connected state directly; the other helpers need it first, as policy_ and engine_ are null until
 * then. Messages go in through Dispatch and service events through ServiceEvent, both handled
 * before the call returns. What the policy tells the host is collected afterwards by HostTexts or
 * HostJson, which empty the record as they read it.
 */
#include "testing/engine/kws_policy_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "testing/engine/engine_doubles.h"
#include "testing/engine/quiet_kws_policy.h"

namespace redezur {
namespace testing {

EtMgrSettings KwsPolicyTest::QuietTracker() { return QuietTrackerSettings(); }

// extra is pasted in as raw JSON members, without braces or a leading comma. The ASSERT checks
// leave only this function when they fail, so the calling test goes on unless it checks for a
// fatal failure itself.
void KwsPolicyTest::Make(int ws_version, const std::string& extra, const EtMgrSettings& tracker) {
  InstallDoubles();
  GetControl().Reset();
  host_.Clear();
  engine_.reset(new ConvEngine(&HostRecorder::Callback, nullptr, &host_, nullptr));
  std::string json =
      R"({"url":"ws://127.0.0.1:9/ws","apikey":"key-1","app_id":"app","workspace_id":"ws-1",)"
      R"("appkey":"ak-1","token":"tk-1","mode":"mix_kws_duplex","enable_vad_module":true,)"
      R"("enable_aec_module":false,"enable_kws_module":true,"ws_version":)" +
      std::to_string(ws_version);
  if (!extra.empty()) json += "," + extra;
  json += "}";
  ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, json.c_str(), false), 0) << json;
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  engine_->config.SetDialogId("dlg-1");
  engine_->config.orv_config.SetTaskId("task-1");
  engine_->config.UpdateConvConfig(nullptr, nullptr, true);  // a local task id
  ASSERT_EQ(engine_->audio_handler->InitRingBuffers(), 0);
  policy_ = std::make_shared<MixKwsDuplexProcessPolicy>(engine_.get(), tracker);
  engine_->policy = policy_;
  engine_->audio_engine = std::make_shared<AudioEngine>(engine_.get());
  ASSERT_EQ(engine_->audio_engine->Initialize(), 0);
  // detector() and spotter() dereference these pointers unchecked, so a missing double has to stop
  // the setup here.
  ASSERT_NE(ScriptedEnginesScope::detector(), nullptr);
  ASSERT_NE(ScriptedEnginesScope::spotter(), nullptr);
  ASSERT_EQ(policy_->Init(), 0);
  policy_->connection_state = 1;
  policy_->session_state = kStateConversationStarted;
  policy_->dialog_state = kDialogListening;
  // As after Connect: the detector is running (a stop stops a run).
  ASSERT_EQ(engine_->audio_engine->RestartVad(true, false), 0);
  // The logs are emptied last, so that a test reads only the calls it caused itself and not those
  // of Initialize, Init and RestartVad.
  detector().log.Clear();
  {
    std::lock_guard<std::mutex> lock(GetControl().record_mutex);
    GetControl().calls.clear();
  }
  spotter().log.Clear();
}

// The null check covers a test that never called Make. The policy was given a raw engine pointer
// and is held twice, by engine_->policy and policy_, so both references are dropped before the
// engine goes.
void KwsPolicyTest::TearDown() {
  host_.Release();
  if (engine_ != nullptr) {
    engine_->protocol.Release(true);
    engine_->audio_engine.reset();
    engine_->policy.reset();
  }
  policy_.reset();
  engine_.reset();
  GetControl().Reset();
  logsdk::Log::SetLevel(logsdk::Log::kInfo);
}

int KwsPolicyTest::Dispatch(EasyMessage message) {
  policy_->HandleMessage(message);
  return policy_->command_result;
}

int KwsPolicyTest::Dispatch(int32_t code, int32_t param1, int32_t param2, int32_t param3,
                            int64_t param4) {
  EasyMessage message(code);
  message.param1 = param1;
  message.param2 = param2;
  message.param3 = param3;
  message.param4 = param4;
  return Dispatch(message);
}

// The buffers start zeroed and the copy stops one byte short of the end, so the text stays
// terminated: a 200-character keyword is cut to 127 characters, and a tag to 31.
int KwsPolicyTest::DispatchKeyword(int32_t code, const std::string& keyword, const std::string& tag,
                                   int32_t type, int32_t credibility,
                                   const std::string& confidence) {
  EasyMessage message(code);
  message.param1 = type;
  message.param2 = credibility;
  message.obj = std::calloc(1, 128);
  std::strncpy(static_cast<char*>(message.obj), keyword.c_str(), 127);
  message.obj2 = std::calloc(1, 32);
  std::strncpy(static_cast<char*>(message.obj2), tag.c_str(), 31);
  message.str = confidence;
  return Dispatch(message);
}

void KwsPolicyTest::ServiceEvent(const std::string& name, const Json::Value& payload) {
  Json::Value root(Json::objectValue);
  root["header"]["name"] = name;
  root["header"]["namespace"] = "Conversation";
  // The default argument is a JSON null; it is sent as an empty object, so an event without a
  // payload still carries the member.
  root["payload"] = payload.isNull() ? Json::Value(Json::objectValue) : payload;
  ConvEvent event(config_json::WriteCompact(root));
  MixKwsDuplexProcessPolicy::OnProtocolEvent(&event, engine_.get());
}

void KwsPolicyTest::DialogTo(const std::string& state) {
  Json::Value payload(Json::objectValue);
  payload["state"] = state;
  ServiceEvent("DialogStateChanged", payload);
}

// The marker takes the same road as the policy's own events, so once it is the last one seen,
// those posted before it have arrived. The wait is at most 600 rounds of 5 ms, about 3 s; after
// that the test is marked failed but still gets what was seen. The record is then cleared, so the
// next call returns only newer events.
std::vector<std::string> KwsPolicyTest::HostTexts() {
  const std::string marker = R"({"header":{"name":"TestMarker"}})";
  ConvEvent event(ConvEvent::kOtherMessage);
  event.UpdateAllResponse(marker.c_str());
  policy_->Trigger(&event, nullptr, 0);
  std::vector<HostEvent> seen;
  for (int i = 0; i < 600; ++i) {
    seen = host_.Wait(0);
    if (!seen.empty() && seen.back().text == marker) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(!seen.empty() && seen.back().text == marker) << "the host saw no marker";
  host_.Clear();
  std::vector<std::string> out;
  for (const HostEvent& event : seen) {
    if (event.text != marker) out.push_back(event.text);
  }
  return out;
}

// A text that does not parse becomes a null value instead of being dropped, which keeps positions
// and count equal to those of the texts.
std::vector<Json::Value> KwsPolicyTest::HostJson() {
  std::vector<Json::Value> out;
  for (const std::string& text : HostTexts()) {
    Json::Value root;
    config_json::ParseError error;
    if (!config_json::ParseObject(text, &root, &error)) root = Json::Value();
    out.push_back(root);
  }
  return out;
}

std::vector<std::string> KwsPolicyTest::ProtocolCalls() { return GetControl().Calls(); }

// The pattern wraps every 256 bytes, so byte 300 holds 44.
void KwsPolicyTest::FillRing(RingBuffer& ring, int ms) {
  std::vector<uint8_t> bytes(static_cast<size_t>(ring.BytesForMs(ms)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ring.Write(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace testing
}  // namespace redezur
