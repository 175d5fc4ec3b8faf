// The hands-free policies' gates, one table: policy x dialog state x
// session state x the flags that matter x operation -> verdict. Internal
// operations answer 1 (allowed) or 0; "api:" rows are public calls and
// answer their result code.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace testing {
namespace {

// Each table row names one of these values, which picks both the mode string written into the
// engine's connect JSON and the policy class built on that engine. The test then forces the row's
// state into that policy, asks it about one operation and compares the answer. A new value needs a
// case in both ModeName and MakePolicy, and the two must describe the same mode.
enum Policy { kMix, kCloud, kFull, kKws };

struct GateCase {
  Policy policy;
  const char* config;  // connect JSON members
  int dialog;
  int session;
  // Space-separated: vad_started monologue no_interrupt failed returning
  // hold continuous deny kws_created speech=N sub=N.
  const char* flags;
  // A name starting with "api:" goes to CheckApiCall without that prefix; any other name goes to
  // CheckOperation as it stands.
  const char* operation;
  // The meaning of 0 depends on the operation: it is a refusal for an internal one, but for an
  // "api:" row it is the result code of a call that got no error such as kInvalidState.
  int verdict;
};

constexpr const char* kNone = "";
// A bare object member without a leading comma or outer braces, since the test adds both. With it
// the kMix rows expect both manual VAD triggers to be allowed, while the kKws rows still expect 0
// for both.
constexpr const char* kExternalVad =
    R"("voice_activity_detection_attributes":{"enable_external_vad_module":true,)"
    R"("enable_vad_module":false})";
// Matters together with the "hold" flag: at speech=2 with hold, SendDataToKwsAwake is expected to
// be 0 with this member and 1 without it. At speech=3 hold no longer blocks it.
constexpr const char* kIndependent =
    R"("key_words_spotting_attributes":{"independent_kws_mode":true})";

// Dialog states and, below them, session states are plain int here, so the compiler won't notice
// if a row swaps the two columns.
constexpr int kIdle = kDialogIdle;
constexpr int kListen = kDialogListening;
constexpr int kRespond = kDialogResponding;
constexpr int kThink = kDialogThinking;
constexpr int kStarted = kStateConversationStarted;
constexpr int kBegin = kStateSentenceBegin;
constexpr int kDone = kStateDataOutputCompleted;
constexpr int kInterrupting = kStateConversationInterrupting;

// Neighbouring rows often differ in a single input, so that a failure points at the condition that
// broke. For example, kMix listening at kBegin expects SendDataToVad to be 0, and adding only
// "failed" turns it into 1. Rows don't depend on each other, so order is free, but inserting one
// shifts the case numbers after it.
const GateCase kCases[] = {
    // Mix: the uplink opens with the detector, or always with continuous data.
    {kMix, kNone, kListen, kStarted, "", "SendDataToOrv", 0},
    {kMix, kNone, kListen, kStarted, "vad_started", "SendDataToOrv", 1},
    {kMix, kNone, kListen, kStarted, "continuous", "SendDataToOrv", 1},
    {kMix, kNone, kListen, kStarted, "continuous", "SendDataToVad", 0},
    {kMix, kNone, kListen, kStarted, "", "SendDataToVad", 1},
    {kMix, kNone, kListen, kDone, "", "SendDataToVad", 1},
    {kMix, kNone, kListen, kBegin, "", "SendDataToVad", 0},
    {kMix, kNone, kListen, kBegin, "failed", "SendDataToVad", 1},
    {kMix, kNone, kRespond, kBegin, "", "SendDataToVad", 1},
    {kMix, kNone, kRespond, kBegin, "no_interrupt", "SendDataToVad", 0},
    {kMix, kNone, kThink, kStarted, "", "SendDataToVad", 0},
    {kMix, kNone, kRespond, kStarted, "", "TriggerVadStart", 1},
    {kMix, kNone, kThink, kStarted, "no_interrupt", "TriggerVadStart", 0},
    {kMix, kNone, kThink, kInterrupting, "no_interrupt", "TriggerVadStart", 1},
    {kMix, kNone, kListen, kStarted, "", "TriggerVadEndManually", 0},
    {kMix, kExternalVad, kRespond, kStarted, "", "TriggerVadEndManually", 1},
    {kMix, kExternalVad, kRespond, kStarted, "", "TriggerVadStartManually", 1},
    {kMix, kNone, kListen, kStarted, "", "SendDataToKwsAwake", 0},
    {kMix, kNone, kListen, kStarted, "", "api:Interrupt", kInvalidState},
    {kMix, kNone, kRespond, kStarted, "", "api:Interrupt", 0},
    {kMix, kNone, kRespond, kStarted, "deny", "api:Interrupt", kInterruptDenied},
    {kMix, kNone, kIdle, kStarted, "", "api:UpdateAudioData", kActionSkipped},
    {kMix, kNone, kListen, kStarted, "vad_started", "api:VoiceMute", 0},
    {kMix, kNone, kListen, kStarted, "", "api:StopHumanSpeech", kInvalidState},
    // Cloud: the service listens on, the detector is off.
    {kCloud, kNone, kListen, kStarted, "", "SendDataToOrv", 1},
    {kCloud, kNone, kListen, kStarted, "", "SendDataToVad", 0},
    {kCloud, kNone, kRespond, kStarted, "", "SendDataToVad", 0},
    {kCloud, kNone, kRespond, kStarted, "", "TriggerVadStart", 1},
    // Full: only the detector opens the uplink; it is fed until it fired.
    {kFull, kNone, kListen, kStarted, "", "SendDataToOrv", 0},
    {kFull, kNone, kListen, kStarted, "vad_started", "SendDataToOrv", 1},
    {kFull, kNone, kListen, kBegin, "", "SendDataToVad", 1},
    {kFull, kNone, kListen, kStarted, "vad_started", "SendDataToVad", 0},
    {kFull, kNone, kListen, kStarted, "vad_started failed", "SendDataToVad", 1},
    {kFull, kNone, kRespond, kStarted, "vad_started", "SendDataToVad", 1},
    {kFull, kNone, kRespond, kStarted, "no_interrupt", "SendDataToVad", 0},
    {kFull, kNone, kThink, kStarted, "", "SendDataToVad", 0},
    {kFull, kNone, kListen, kStarted, "", "UpdateDataOnlyVad", 0},
    // Wake word: the speech state picks the path of each audio block.
    {kKws, kNone, kListen, kStarted, "", "SendDataToOrv", 0},
    {kKws, kNone, kListen, kStarted, "vad_started", "SendDataToOrv", 1},
    {kKws, kNone, kRespond, kStarted, "vad_started", "SendDataToOrv", 0},
    {kKws, kNone, kRespond, kStarted, "monologue", "SendDataToOrv", 1},
    {kKws, kNone, kListen, kStarted, "speech=0", "SendDataToVadAsleep", 1},
    {kKws, kNone, kListen, kBegin, "speech=0", "SendDataToVadAsleep", 0},
    {kKws, kNone, kRespond, kBegin, "returning sub=0 speech=4", "SendDataToVadAsleep", 1},
    {kKws, kNone, kListen, kBegin, "speech=1", "SendDataToVadAwake", 1},
    {kKws, kNone, kListen, kStarted, "speech=0", "SendDataToVadAwake", 0},
    {kKws, kNone, kThink, kStarted, "returning sub=1 speech=4", "SendDataToVadAwake", 1},
    {kKws, kNone, kListen, kDone, "speech=3", "SendDataToKwsAwake", 1},
    {kKws, kNone, kListen, kStarted, "speech=2", "SendDataToKwsAwake", 1},
    {kKws, kIndependent, kListen, kStarted, "speech=2 hold", "SendDataToKwsAwake", 0},
    {kKws, kIndependent, kListen, kStarted, "speech=3 hold", "SendDataToKwsAwake", 1},
    {kKws, kNone, kListen, kStarted, "speech=2 hold", "SendDataToKwsAwake", 1},
    {kKws, kNone, kRespond, kStarted, "speech=3", "SendDataToKwsAwake", 0},
    {kKws, kNone, kRespond, kBegin, "speech=4", "SendDataToKwsAwakeResponding", 1},
    {kKws, kNone, kListen, kBegin, "speech=4", "SendDataToKwsAwakeResponding", 0},
    {kKws, kNone, kListen, kBegin, "returning sub=4 speech=0", "SendDataToKwsAwakeResponding", 1},
    {kKws, kNone, kListen, kStarted, "", "SendDataToVad", 1},
    {kKws, kNone, kThink, kStarted, "no_interrupt", "TriggerVadTimeout", 0},
    {kKws, kNone, kListen, kStarted, "no_interrupt", "TriggerVadTimeout", 1},
    {kKws, kExternalVad, kListen, kStarted, "", "TriggerVadEndManually", 0},
    {kKws, kExternalVad, kListen, kStarted, "", "TriggerVadStartManually", 0},
    {kKws, kNone, kListen, kStarted, "", "StartKwsEngine", 0},
    {kKws, kNone, kListen, kStarted, "kws_created", "StartKwsEngine", 1},
    {kKws, kNone, kListen, kStarted, "", "api:ReturnToKwsListening", 0},
    {kKws, kNone, kListen, kStarted, "", "api:Interrupt", kInvalidState},
};

// The strings go into the "mode" member of the connect JSON, so they must be spelled as the config
// parser expects. They don't follow the enum names: kMix is "duplex".
const char* ModeName(Policy policy) {
  switch (policy) {
    case kMix: return "duplex";
    case kCloud: return "cloud_duplex";
    case kFull: return "full_duplex";
    case kKws: return "mix_kws_duplex";
  }
  return "";
}

// The policy receives a raw pointer to the engine, so the caller has to keep the engine alive for
// as long as the policy.
std::shared_ptr<ConvProcessPolicy> MakePolicy(Policy policy, ConvEngine* engine) {
  switch (policy) {
    case kMix: return std::make_shared<MixDuplexProcessPolicy>(engine);
    case kCloud: return std::make_shared<CloudDuplexProcessPolicy>(engine);
    case kFull: return std::make_shared<FullDuplexProcessPolicy>(engine);
    case kKws: return std::make_shared<MixKwsDuplexProcessPolicy>(engine);
  }
  return nullptr;
}

TEST(DuplexGateTest, EveryPolicyAnswersItsTable) {
  LogCapture logs;
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    const GateCase& c = kCases[i];
    // The trace leaves out config, dialog and session, so the index is what tells apart rows that
    // share policy, flags and operation.
    SCOPED_TRACE("case " + std::to_string(i) + ": " + ModeName(c.policy) + " " + c.flags + " " +
                 c.operation);
    // A fresh engine per row keeps settings such as continuous data from leaking into the next
    // one. It is declared before the policy, so it is destroyed after it.
    ConvEngine engine(nullptr, nullptr, nullptr, nullptr);
    // The literal stops inside the opening quote of the mode value; the name and a closing quote
    // follow. The outer brace stays open for the optional members.
    std::string json = R"({"url":"ws://127.0.0.1:9/ws","apikey":"k","app_id":"a",)"
                       R"("workspace_id":"w","enable_aec_module":false,"mode":")" +
                       std::string(ModeName(c.policy)) + "\"";
    // The comma is added only when there are extra members, because a trailing comma would make
    // the JSON invalid.
    if (c.config[0] != '\0') json += std::string(",") + c.config;
    json += "}";
    // A rejected config ends the whole test, not just this row, since the policy's answers would
    // then mean nothing.
    ASSERT_EQ(engine.config.UpdateConvConfig(nullptr, json.c_str(), false), 0) << json;
    std::shared_ptr<ConvProcessPolicy> policy = MakePolicy(c.policy, &engine);
    // States are written straight into the fields instead of being reached through events, so a
    // row can set up any combination, even one that is hard to reach in a running conversation.
    policy->dialog_state = c.dialog;
    policy->session_state = c.session;
    policy->connection_state = 1;
    std::istringstream flags(c.flags);
    // Splits on whitespace, so an empty string runs no iteration and leaves the policy's defaults.
    // A word that matches none of the tests below is ignored without an error, so spelling matters
    // when adding rows.
    for (std::string flag; flags >> flag;) {
      if (flag == "vad_started") policy->vad_started = true;
      if (flag == "monologue") policy->monologue = true;
      if (flag == "no_interrupt") policy->enable_voice_interrupt = false;
      if (flag == "failed") policy->connection_failed = true;
      // While returning, the rows expect the sub state to decide in place of the speech state:
      // "returning sub=4 speech=0" allows SendDataToKwsAwakeResponding even though speech is 0.
      if (flag == "returning") policy->return_to_kws_listening = true;
      if (flag == "deny") policy->interruption_policy = kInterruptionDeny;
      if (flag == "kws_created") policy->kws_created = true;
      // This one is set on the engine's config, not on the policy, and only after the policy was
      // built.
      if (flag == "continuous") engine.config.orv_config.SetContinuousBidirectionalData(true);
      if (flag == "hold") {
        // The field belongs to the wake word policy alone and the cast is unchecked, so only kKws
        // rows may carry "hold".
        static_cast<MixKwsDuplexProcessPolicy*>(policy.get())->hold_on_after_kws = true;
      }
      // rfind with position 0 is a prefix test. For "speech=4", substr(7) leaves "4"; stoi throws
      // if no number follows the equals sign.
      if (flag.rfind("speech=", 0) == 0) policy->speech_state = std::stoi(flag.substr(7));
      if (flag.rfind("sub=", 0) == 0) policy->sub_speech_state = std::stoi(flag.substr(4));
    }
    const std::string operation = c.operation;
    // CheckOperation's yes or no is turned into 1 or 0, so that both kinds of row compare against
    // the same int column.
    const int verdict = operation.rfind("api:", 0) == 0
                            ? policy->CheckApiCall(operation.substr(4))
                            : (policy->CheckOperation(operation) ? 1 : 0);
    // Unlike the config check, a mismatch here is recorded and the loop goes on, so one run
    // reports every row that differs.
    EXPECT_EQ(verdict, c.verdict);
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
