#ifndef REDEZUR_TESTS_TESTING_ENGINE_PROTOCOL_HOST_H
#define REDEZUR_TESTS_TESTING_ENGINE_PROTOCOL_HOST_H

// An engine with a recording test policy, and the event sink a protocol is
// given, for driving one interaction protocol directly.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/conversation/conv_engine.h"
#include "engine/protocol/protocol_event_callback.h"
#include "redezur/conv_event.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {

struct SeenEvent {
  int type = 0;
  int sub_type = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::string task_id;
  int status = 0;
  std::string via;  // "sink", "trigger" or "policy"
};

// Records what reaches the policy, by any of its three doors.
class EventRecord {
 public:
  void Add(const ConvEvent& event, const char* via);
  std::vector<SeenEvent> All();
  std::vector<int> Types(const std::string& via);
  // Waits until an event of the type came in through `via` (count times).
  bool Wait(int type, const std::string& via, int count = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Clear();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenEvent> events_;
};

class RecordingPolicy : public TestPolicy {
 public:
  RecordingPolicy(ConvEngine* engine, EventRecord* record)
      : TestPolicy(engine, false), record_(record) {}
  void Trigger(const ConvEvent* event, const char*, int) override {
    if (event != nullptr) record_->Add(*event, "trigger");
  }
  void TriggerTaking(std::unique_ptr<ConvEvent> event, const char* function, int line) override {
    Trigger(event.get(), function, line);
  }
  void CallbackEventToUser(ConvEvent* event, int) override {
    if (event != nullptr) record_->Add(*event, "policy");
  }

 private:
  EventRecord* record_;
};

// The engine a protocol is given: its configuration comes from a connect
// JSON, its policy records.
class ProtocolHost {
 public:
  explicit ProtocolHost(const std::string& json);
  ~ProtocolHost();

  ConvEngine* engine() { return engine_.get(); }
  ConvProcessPolicy* policy() { return engine_->policy.get(); }
  EventRecord& record() { return record_; }
  // The sink: records, and moves the policy's connection state as the
  // policies do (Started 1, Completed and terminating failures 0).
  ProtocolEventCallback Sink();
  // Called by the sink on another thread for every non-binary event; the
  // sink waits for it at most 2 s and counts it as blocked when it did not
  // return (the caller held a lock the probe needs).
  void SetProbe(std::function<void()> probe) { probe_ = std::move(probe); }
  int blocked_probes() const { return blocked_probes_; }
  // Ends pending probes before the protocol goes away.
  void DrainProbes();

 private:
  static void OnEvent(ConvEvent* event, void* user);

  EventRecord record_;
  std::unique_ptr<ConvEngine> engine_;
  std::function<void()> probe_;
  std::mutex probe_mutex_;
  std::vector<std::shared_ptr<std::thread>> probes_;
  int blocked_probes_ = 0;
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_ENGINE_PROTOCOL_HOST_H
