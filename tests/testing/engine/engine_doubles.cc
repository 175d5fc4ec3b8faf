/*
 * Replaces the engine's policies and its interaction protocol with doubles that tests steer and
 * observe through one process-wide Control. Registration puts creators into the two factories. The
 * protocol double logs calls, answers with scripted results and emits events through the sink it
 * got in Init; those events reach OnProtocolEvent when the policy has registered it. Control keeps
 * its hook, its overrides and its records under separate mutexes, while the scripted scalars are
 * atomics. A test normally installs the doubles first and calls Reset to return the shared state
 * to its defaults.
 */
#include "testing/engine/engine_doubles.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/conversation/conv_engine.h"
#include "engine/conversation/interaction_protocol.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/mode_table.h"

namespace redezur {
namespace testing {

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
  cv_.notify_all();
}

void Gate::Pass(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted and waited for under one lock: with the gate open, the increment and decrement happen
  // without releasing the mutex, so Waiting() shows only callers that really block.
  ++waiting_;
  // The outcome is dropped, so a caller goes on after the timeout even though the gate is still
  // closed.
  cv_.wait_for(lock, timeout, [this] { return !closed_; });
  --waiting_;
}

int Gate::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void Control::Reset() {
  connect_result = 0;
  start_result = 0;
  stop_result = 0;
  request_to_speak_result = 0;
  connect_delay_ms = 0;
  report_started = true;
  speech_started_on_send = false;
  // Opening the gates also releases calls still blocked in Stop or SendAudioData from the previous
  // use.
  stop_gate.Open();
  send_gate.Open();
  open_uplink = false;
  continue_block_ms = 0;
  continue_entered = false;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    on_send_human_speech = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(overrides_mutex);
    api_overrides.clear();
  }
  // Taken only after the other two mutexes are released, so Reset never holds two of them at once.
  std::lock_guard<std::mutex> lock(record_mutex);
  calls.clear();
  packages.clear();
  voice_interrupt_of_created.clear();
  keep_packages = true;
  sent_packages = 0;
  last_sent_ns = 0;
  engine = nullptr;
}

std::vector<std::string> Control::Calls() {
  std::lock_guard<std::mutex> lock(record_mutex);
  return calls;
}

size_t Control::CallCount() {
  std::lock_guard<std::mutex> lock(record_mutex);
  return calls.size();
}

std::vector<std::string> Control::Packages() {
  std::lock_guard<std::mutex> lock(record_mutex);
  return packages;
}

void Control::SetApiOverride(const std::string& name, int code) {
  std::lock_guard<std::mutex> lock(overrides_mutex);
  api_overrides[name] = code;
}

Control& GetControl() {
  // Never deleted, so threads or static destructors that run late in the process can still use it.
  static Control* control = new Control();
  return *control;
}

namespace {
std::atomic<bool> g_doubles_installed{false};
}  // namespace

bool DoublesInstalled() { return g_doubles_installed; }

void InstallDoubles() {
  // Initialization of a local static runs once, and concurrent callers wait until it has finished.
  static bool installed = [] {
    RegisterDoubles();
    g_doubles_installed = true;
    return true;
  }();
  (void)installed;
}

void RegisterDoubles() {
  {
    size_t count = 0;
    const BuiltinPolicy* builtins = BuiltinPolicies(&count);
    // Takes the names from the built-in table, so each policy listed there gets a double under its
    // own name.
    for (size_t i = 0; i < count; ++i) {
      PolicyFactory::Register(builtins[i].name, [](ConvEngine* engine, bool voice_interrupt) {
        Control& control = GetControl();
        {
          // The record lock ends before the policy is constructed, so the constructor does not run
          // under it.
          std::lock_guard<std::mutex> lock(control.record_mutex);
          control.voice_interrupt_of_created.push_back(voice_interrupt);
        }
        return std::shared_ptr<ConvProcessPolicy>(new TestPolicy(engine, voice_interrupt));
      });
    }
    InteractionProtocol::RegisterCreator(0, [](ConvEngine*) {
      return std::unique_ptr<BaseInteractionProtocol>(new TestProtocol());
    });
  }
}

void TestProtocol::Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                        ConvEngine* engine) {
  event_callback_ = sink;
  config_ = config;
  engine_ = engine;
  session_state_ = kAcSessionStateInitialized;
  Control& control = GetControl();
  std::lock_guard<std::mutex> lock(control.record_mutex);
  control.engine = engine;
  control.calls.push_back("Init");
}

void TestProtocol::Release(bool force) {
  Record(force ? "Release:force" : "Release", 0);
  session_state_ = kAcSessionStateReleased;
}

int TestProtocol::Connect(const OrvConfig&, int) {
  Control& control = GetControl();
  if (control.connect_delay_ms > 0) {
    // Sleeps before the state changes and the call is recorded, so during the delay neither shows
    // the connect yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(control.connect_delay_ms.load()));
  }
  session_state_ = kAcSessionStateConnect;
  return Record("Connect", control.connect_result);
}

int TestProtocol::Start(const OrvConfig&, int) {
  Control& control = GetControl();
  const int result = Record("Start", control.start_result);
  // A nonzero scripted result leaves the session state alone and emits nothing. On success the
  // event is delivered on the caller's thread, before Start returns.
  if (result == 0) {
    session_state_ = kAcSessionStateStart;
    if (control.report_started) {
      ConvEvent started(ConvEvent::kConversationStarted);
      Emit(&started);
    }
  }
  return result;
}

int TestProtocol::Stop() {
  Control& control = GetControl();
  // Waits before recording, so "Stop" is missing from the calls while the gate holds it.
  // stop_gate.Waiting() shows that the call has arrived.
  control.stop_gate.Pass();
  session_state_ = kAcSessionStateStop;
  return Record("Stop", control.stop_result);
}

int TestProtocol::SendAudioData(const void* data, int bytes) {
  Control& control = GetControl();
  control.send_gate.Pass();
  ++sends_;
  if (!control.keep_packages) {
    // The time is stored before the count goes up, so a reader that sees the new count finds the
    // time already written. This branch takes no record lock and builds no string.
    control.last_sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    ++control.sent_packages;
    return 0;
  }
  std::lock_guard<std::mutex> lock(control.record_mutex);
  // Built from pointer and length, so zero bytes inside the audio are kept.
  control.packages.emplace_back(static_cast<const char*>(data), static_cast<size_t>(bytes));
  return 0;
}

int TestProtocol::SendHumanSpeech() {
  const int result = Record("SendHumanSpeech", 0);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(GetControl().hook_mutex);
    // Copied under the lock but run outside it, so the hook may itself call Reset or take
    // hook_mutex without deadlock.
    hook = GetControl().on_send_human_speech;
  }
  if (hook) hook();
  if (GetControl().speech_started_on_send) {
    ConvEvent started(
        R"({"header":{"name":"SpeechStarted","namespace":"VoiceChat"},"payload":{}})");
    // Delivered before this call returns but after it was recorded and the hook has run.
    Emit(&started);
  }
  return result;
}

int TestProtocol::SendHumanRequestToSpeak(std::string action) {
  return Record("SendHumanRequestToSpeak:" + action, GetControl().request_to_speak_result);
}

void TestProtocol::Emit(ConvEvent* event) {
  if (event_callback_.fn != nullptr) event_callback_.fn(event, event_callback_.user);
}

// Returns the given result so that a double can log and answer in one expression. Callers must not
// hold record_mutex, which is taken here.
int TestProtocol::Record(const std::string& call, int result) {
  Control& control = GetControl();
  std::lock_guard<std::mutex> lock(control.record_mutex);
  control.calls.push_back(call);
  return result;
}

namespace {

constexpr const char* kTag = "TestPolicy";

bool Accepts(int32_t code) {
  switch (code) {
    case MSG_POLICY_CMD_DESTROY:
    case MSG_POLICY_CMD_VOICE_START:
    case MSG_POLICY_CMD_VOICE_END:
    case MSG_POLICY_CMD_CONTINUE_ACTION:
    case MSG_POLICY_CMD_KWS_SPOTTED:
    case MSG_POLICY_CMD_KWS_TRUSTED: return true;
    // Both ends of this range of codes are included.
    default: return code >= MSG_POLICY_CMD_PUSH_DATA && code <= MSG_POLICY_CMD_PUSH_DATA_TO_ORV;
  }
}

}  // namespace

TestPolicy::TestPolicy(ConvEngine* engine, bool voice_interrupt) : ConvProcessPolicy(engine) {
  enable_voice_interrupt = voice_interrupt;
}

void TestPolicy::HandleMessage(EasyMessage& message) { DispatchMessage(message, kTag, &Accepts); }

int TestPolicy::Init() {
  return InitCallbackAndProtocol(kTag, &TestPolicy::OnProtocolEvent,
                                 InitLine::kOrvAudioConversation);
}

int TestPolicy::StartAudioEngine() {
  const int result = ConvProcessPolicy::StartAudioEngine();
  // The base class starts first; the sentence is opened only if that succeeded, so a failed start
  // leaves both fields as they were.
  if (result == 0 && GetControl().open_uplink) {
    session_state = kStateSentenceBegin;
    orv_sending = true;
  }
  return result;
}

int TestPolicy::HandleKeywordTrusted(EasyMessage& message) {
  std::string call = "HandleKeywordTrusted:";
  if (message.obj == nullptr) {
    call += "none";
  } else {
    const char* text = static_cast<const char*>(message.obj);
    const size_t size = message.size > 0 ? static_cast<size_t>(message.size) : 0;
    // The payload must end in its zero within size.
    const bool terminated = size > 0 && text[size - 1] == '\0';
    // A payload "abc" with its zero has size 4 and is recorded as "HandleKeywordTrusted:4:abc".
    // The text is read as a C string only when the last byte is zero, so the scan cannot run past
    // size.
    call += std::to_string(size) + ":" + (terminated ? std::string(text) : "<unterminated>");
    // The payload must come from malloc. Clearing the pointer keeps later users of the message
    // from freeing it again.
    std::free(message.obj);
    message.obj = nullptr;
  }
  std::lock_guard<std::mutex> lock(GetControl().record_mutex);
  GetControl().calls.push_back(call);
  return 0;
}

int TestPolicy::ContinueAction(EasyMessage&) {
  // Set before the sleep, so a test can tell that the action was entered while it is still
  // blocking.
  GetControl().continue_entered = true;
  const int block = GetControl().continue_block_ms;
  if (block > 0) std::this_thread::sleep_for(std::chrono::milliseconds(block));
  return 0;
}

int TestPolicy::CheckApiCall(const std::string& operation) {
  Control& control = GetControl();
  {
    std::lock_guard<std::mutex> lock(control.overrides_mutex);
    auto it = control.api_overrides.find(operation);
    // An override wins over the state checks below, and an override of 0 lets an operation pass
    // that they would refuse.
    if (it != control.api_overrides.end()) return it->second;
  }
  if (operation == "Initialize") return initialized ? kAlreadyInvoked : 0;
  if (operation == "Uninitialize") return initialized ? 0 : kAlreadyInvoked;
  if (operation == "Connect") return connection_state == 1 ? kAlreadyInvoked : 0;
  // Audio is skipped until the policy is initialized and its audio engine has started; either one
  // missing is enough.
  if (operation == "UpdateAudioData" || operation == "UpdateRefData") {
    return initialized && audio_engine_started ? 0 : kActionSkipped;
  }
  return 0;
}

bool TestPolicy::CheckOperation(const std::string& operation) {
  if (operation == "SendDataToOrv") return true;
  if (operation == "SendDataToVad") return true;
  if (operation == "StartVadEngine" || operation == "StopVadEngine") return vad_created;
  if (operation == "StartKwsEngine" || operation == "StopKwsEngine") return kws_created;
  // An unlisted operation is refused here, whereas CheckApiCall lets an unlisted one pass with 0.
  return false;
}

void TestPolicy::OnProtocolEvent(ConvEvent* event, void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr || event == nullptr) return;
  // This copy keeps the policy alive for the whole call, even if the engine lets go of its own
  // pointer. It is declared before the lock, so the mutex is released before the reference is
  // dropped.
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  if (policy == nullptr) return;
  std::lock_guard<std::mutex> lock(policy->event_mutex);
  // The connection state is updated before the event goes on, so whoever receives it finds the new
  // state.
  policy->UpdateConnectionState(event);
  policy->Trigger(event, "OnProtocolEvent", __LINE__);
}

std::string TestConfig(const std::string& extra) {
  std::string json =
      R"({"url":"ws://127.0.0.1:9/ws","apikey":"key-1","app_id":"app","workspace_id":"ws-1",)"
      R"("mode":"push_to_talk","enable_vad_module":false,"enable_aec_module":false,)"
      R"("enable_kws_module":false,"log_level":"warning")";
  // `extra` holds bare members without braces or a leading comma: "a":1 in it ends the text with
  // ,"a":1}.
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

void DiscardEvent(ConvEvent*, void*) {}

}  // namespace testing
}  // namespace redezur
