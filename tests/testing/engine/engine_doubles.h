#ifndef REDEZUR_TESTS_TESTING_ENGINE_ENGINE_DOUBLES_H
#define REDEZUR_TESTS_TESTING_ENGINE_ENGINE_DOUBLES_H

// A small concrete policy and interaction protocol for driving the engine
// until the real ones exist. Both are steered through one Control record.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/policy/framework/conv_process_policy.h"
#include "engine/protocol/base_interaction_protocol.h"

namespace redezur {
namespace testing {

// A latch the doubles block on while a test holds it closed.
class Gate {
 public:
  void Close();
  void Open();
  // Blocks while closed, at most timeout.
  void Pass(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Callers inside Pass now.
  int Waiting();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

struct Control {
  // Protocol behaviour.
  std::atomic<int> connect_result{0};
  std::atomic<int> start_result{0};
  std::atomic<int> stop_result{0};
  std::atomic<int> request_to_speak_result{0};
  std::atomic<int> connect_delay_ms{0};
  std::atomic<bool> report_started{true};  // Start hands ConversationStarted to the sink
  // SendHumanSpeech hands the service's SpeechStarted to the sink before it
  // returns, as a quick service can.
  std::atomic<bool> speech_started_on_send{false};
  // Runs inside SendHumanSpeech, on the caller's thread, once set (under
  // hook_mutex).
  std::function<void()> on_send_human_speech;
  std::mutex hook_mutex;
  Gate stop_gate;  // Stop passes it
  Gate send_gate;  // SendAudioData passes it
  // Policy behaviour.
  std::atomic<bool> open_uplink{false};   // StartAudioEngine opens the sentence
  std::atomic<int> continue_block_ms{0};  // ContinueAction blocks the policy thread
  std::atomic<bool> continue_entered{false};
  std::map<std::string, int> api_overrides;  // CheckApiCall answers by name
  std::mutex overrides_mutex;

  // What the protocol saw.
  std::mutex record_mutex;
  std::vector<std::string> calls;
  std::vector<std::string> packages;  // each SendAudioData call
  std::vector<bool> voice_interrupt_of_created;
  // Without keeping packages the protocol only counts them and notes the
  // steady time of the last one (for measurements that must not allocate).
  std::atomic<bool> keep_packages{true};
  std::atomic<uint64_t> sent_packages{0};
  std::atomic<int64_t> last_sent_ns{0};
  ConvEngine* engine = nullptr;  // of the last protocol made

  void Reset();
  std::vector<std::string> Calls();
  size_t CallCount();  // without copying texts that may be megabytes long
  std::vector<std::string> Packages();
  void SetApiOverride(const std::string& name, int code);
};

Control& GetControl();

// Registers the doubles as the policy of every mode and the protocol of
// the WebSocket chain (once per process).
void InstallDoubles();
// Registers the doubles again (a test that put the library's own policies
// and protocol back restores them); whether InstallDoubles has run.
void RegisterDoubles();
bool DoublesInstalled();

class TestProtocol : public BaseInteractionProtocol {
 public:
  void Init(const ProtocolEventCallback& sink, const OrvConfig& config,
            ConvEngine* engine) override;
  void Release(bool force) override;
  int Connect(const OrvConfig& config, int conv_mode) override;
  int Start(const OrvConfig& config, int conv_mode) override;
  int Stop() override;
  int SendAudioData(const void* data, int bytes) override;
  int SendHumanSpeech() override;
  int StopHumanSpeech() override { return Record("StopHumanSpeech", 0); }
  int CancelHumanSpeech() override { return Record("CancelHumanSpeech", 0); }
  int SendHumanRequestToSpeak(std::string action) override;
  int SendHumanListeningStarted() override { return Record("SendHumanListeningStarted", 0); }
  int SendHumanListeningEnded() override { return Record("SendHumanListeningEnded", 0); }
  int RequestToRespond(std::string json) override { return Record("RequestToRespond:" + json, 0); }
  int SendAvatarStateChanged(std::string json) override {
    return Record("SendAvatarStateChanged:" + json, 0);
  }
  int UpdateResponseData(std::string text) override {
    return Record("UpdateResponseData:" + text, 0);
  }
  int SetExtendParams(std::string json) override { return Record("SetExtendParams:" + json, 0); }
  int SetCustomParams(std::string json) override { return Record("SetCustomParams:" + json, 0); }
  int SetParam(std::string key, std::string value) override {
    return Record("SetParam:" + key + "=" + value, 0);
  }
  int UpdateInfo(std::string json) override { return Record("UpdateInfo:" + json, 0); }
  int SendCustomMessage(std::string json) override {
    return Record("SendCustomMessage:" + json, 0);
  }

  // Hands an event to the policy's sink as a service event would arrive.
  void Emit(ConvEvent* event);

 private:
  int Record(const std::string& call, int result);
  // Written by every send after its gate: a send that outlives the
  // protocol's object shows in the sanitizer builds.
  uint64_t sends_ = 0;
};

class TestPolicy : public ConvProcessPolicy {
 public:
  TestPolicy(ConvEngine* engine, bool enable_voice_interrupt);

  void HandleMessage(EasyMessage& message) override;
  int Init() override;
  int StartAudioEngine() override;
  int ContinueAction(EasyMessage& message) override;
  // Records "HandleKeywordTrusted:<size>:<bytes up to the zero>" or
  // "HandleKeywordTrusted:none", and frees the payload.
  int HandleKeywordTrusted(EasyMessage& message) override;
  int OpenDebugRecording() override { return 0; }
  void TaskStateProcess(ConvEvent*, int) override {}
  void HandleInterruptionReply(ConvEvent*, int) override {}
  void TriggerInterruption(ConvEvent*) override {}
  void CallbackEventToUser(ConvEvent* event, int) override { Trigger(event, nullptr, 0); }
  int CheckApiCall(const std::string& operation) override;
  bool CheckOperation(const std::string& operation) override;

  static void OnProtocolEvent(ConvEvent* event, void* user);
};

// Connect JSON for the doubles: local engines off unless `extra` says so.
std::string TestConfig(const std::string& extra = std::string());

// An event callback that keeps nothing, for conversations whose tests look
// at codes and logs only: Connect refuses a conversation without one.
void DiscardEvent(ConvEvent* event, void* user);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_ENGINE_DOUBLES_H
