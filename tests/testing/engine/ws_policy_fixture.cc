/*
 * Sets up a conversation engine around a policy made from one traits row, feeds it service events
 * and records what the host callback receives. A test calls Make, then Start, then Process for
 * each event, and reads the outcome from the recorder, which the engine gets as the user pointer
 * of its callback. The recorder keeps its event list and its blocking gate under separate mutexes,
 * so a callback held at the gate does not stop a test from reading the list.
 */
#include "testing/engine/ws_policy_fixture.h"

#include <chrono>
#include <thread>

#include "redezur/log.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {

namespace {

constexpr const char* kTag = "RowPolicy";

bool AcceptsAll(int32_t) { return true; }

void Sink(ConvEvent*, void*) {}

}  // namespace

void RowPolicy::HandleMessage(EasyMessage& message) { DispatchMessage(message, kTag, &AcceptsAll); }

int RowPolicy::Init() {
  return InitCallbackAndProtocol(kTag, &Sink, InitLine::kOrvAudioConversation);
}

bool RowPolicy::CheckOperation(const std::string& operation) {
  return operation == "SendDataToOrv" || operation == "SendDataToKwsAwake";
}

void RowPolicy::Process(ConvEvent* event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  // The state is read once under event_mutex, so every later step judges the event by the same
  // arrival state even if a step changes session_state.
  const int arrival = session_state.load();
  if (ShouldIgnoreEvent(event, arrival)) return;
  HandleInterruptionReply(event, arrival);
  TaskStateProcess(event, arrival);
  // The callback step and the interruption step each get their own copy of the event, so nothing
  // written to the first copy shows up in the second.
  ConvEvent delivered(*event);
  CallbackEventToUser(&delivered, arrival);
  ConvEvent copy(*event);
  TriggerInterruption(&copy);
}

void RowPolicy::ChangeDialogState(ConvEvent* event) {
  dialog_changes.push_back(event->GetMsgType());
}

void HostRecorder::Callback(ConvEvent* event, void* user) {
  HostRecorder* self = static_cast<HostRecorder*>(user);
  {
    // Recording comes before the gate, so Wait can already see an event whose callback is still
    // blocked.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(
        {event->GetMsgType(), event->GetAllResponse(), event->GetBinaryDataSize()});
  }
  std::unique_lock<std::mutex> lock(self->gate_mutex_);
  if (self->block_first_) {
    // Clearing the flag before waiting lets later callbacks pass. The wait gives up gate_mutex_,
    // which Release needs, and ends after 10 s if nobody calls Release.
    self->block_first_ = false;
    self->gate_cv_.wait_for(lock, std::chrono::seconds(10), [self] { return !self->blocked_; });
  }
}

std::vector<HostEvent> HostRecorder::Wait(size_t count) {
  // 600 rounds of 5 ms make up the limit. On time-out the list may be shorter than count, and on
  // success it may be longer, so callers check the size themselves.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (seen_.size() >= count) return seen_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void HostRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.clear();
}

void HostRecorder::BlockFirst() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  block_first_ = true;
  blocked_ = true;
}

void HostRecorder::Release() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  blocked_ = false;
  gate_cv_.notify_all();
}

void WsPolicyTest::Make(const WsPolicyTraits& row, const std::string& extra) {
  InstallDoubles();
  GetControl().Reset();
  host_.Clear();
  engine_.reset(new ConvEngine(&HostRecorder::Callback, nullptr, &host_, nullptr));
  std::string json =
      R"({"url":"ws://127.0.0.1:9/ws","apikey":"key-1","app_id":"app","workspace_id":"ws-1",)"
      R"("appkey":"ak-1","token":"tk-1",)"
      R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false)";
  // extra holds bare members without braces or a leading comma: "a":1 is appended as ,"a":1 before
  // the closing brace.
  if (!extra.empty()) json += "," + extra;
  json += "}";
  ASSERT_EQ(engine_->config.UpdateConvConfig(nullptr, json.c_str(), false), 0) << json;
  // Connecting may have raised the level; the lines under test are verbose.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  policy_ = std::make_shared<RowPolicy>(engine_.get(), row);
  engine_->policy = policy_;
}

void WsPolicyTest::Start() { ASSERT_EQ(policy_->Init(), 0); }

void WsPolicyTest::TearDown() {
  // Opening the gate first keeps a callback blocked by BlockFirst from delaying the teardown. Both
  // references to the policy are then dropped before the engine it points to.
  host_.Release();
  if (engine_ != nullptr) {
    engine_->protocol.Release(true);
    engine_->policy.reset();
  }
  policy_.reset();
  engine_.reset();
  GetControl().Reset();
  logsdk::Log::SetLevel(logsdk::Log::kInfo);
}

ConvEvent EventWithText(ConvEvent::ConvEventType type, const std::string& text) {
  ConvEvent event(type);
  event.UpdateAllResponse(text.c_str());
  return event;
}

}  // namespace testing
}  // namespace redezur
