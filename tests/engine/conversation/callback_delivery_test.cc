// Events reach the host on "abs_callback_thread" in posting order, each
// freed once; queued synthesised audio can be dropped at an interruption.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/conversation/conv_engine.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/mode_table.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// Events triggered on a policy are delivered to a host callback on another thread, which notes
// type and size of each under a mutex. The fixture wires callback, engine and policy together, and
// the tests compare the notes and the log lines. Init has to come before Trigger, because without
// it there is no looper and the event is dropped. Since delivery is asynchronous, tests wait by
// polling for a number of notes, and a closed gate can hold the callback so that later events pile
// up behind it.
struct Host {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> seen;  // "<type>:<bytes>"
  std::atomic<bool> throw_first{false};
  std::atomic<bool> block_first{false};

  static void Callback(ConvEvent* event, void* user) {
    Host* self = static_cast<Host*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(std::to_string(event->GetMsgType()) + ":" +
                           std::to_string(event->GetBinaryDataSize()));
    }
    // The exchange makes each flag act on one delivery only. The note is taken and the mutex
    // released before this point, so a blocked or throwing delivery is still visible to the test.
    if (self->block_first.exchange(false)) self->gate.Pass();
    if (self->throw_first.exchange(false)) throw std::runtime_error("host failure");
  }
  // Polls up to 600 times at 5 ms, about 3 s. On running out it returns what has arrived, so the
  // caller's comparison shows what is absent.
  std::vector<std::string> Seen(size_t count) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() >= count) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// A policy with a running callback thread, outside a full engine.
class CallbackDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    // The drop report is an info line; an earlier Connect may have raised
    // the process-wide level.
    logsdk::Log::SetLevel(logsdk::Log::kInfo);
    engine_.reset(new ConvEngine(&Host::Callback, nullptr, &host_, nullptr));
    engine_->config.UpdateConvConfig(nullptr, TestConfig().c_str(), false);
    engine_->policy = std::make_shared<TestPolicy>(engine_.get(), false);
  }
  void TearDown() override {
    // A test that ends early may leave the callback held at the gate. Opening it first lets that
    // callback return before the engine is torn down.
    host_.gate.Open();
    engine_.reset();
    GetControl().Reset();
  }
  ConvProcessPolicy& policy() { return *engine_->policy; }

  LogCapture logs_;
  Host host_;
  // Declared after the host, so it is destroyed first: the engine holds a pointer to the host.
  std::unique_ptr<ConvEngine> engine_;
};

// Such an event is noted as type 9, so 320 bytes read "9:320".
ConvEvent Binary(size_t bytes) {
  return ConvEvent(std::vector<uint8_t>(bytes, 7), std::string(), std::string());
}

TEST_F(CallbackDeliveryTest, BeforeInitEventsAreDroppedWithAWarning) {
  ConvEvent event(ConvEvent::kDialogStateChanged);
  policy().Trigger(&event, "Test", __LINE__);
  EXPECT_TRUE(logs_.Contains("abs callback looper is null, drop event"));
  std::lock_guard<std::mutex> lock(host_.mutex);
  EXPECT_TRUE(host_.seen.empty());
}

TEST_F(CallbackDeliveryTest, AThrowingCallbackIsLoggedAndDeliveryGoesOn) {
  ASSERT_EQ(policy().Init(), 0);
  host_.throw_first = true;
  ConvEvent first(ConvEvent::kSentenceBegin);
  ConvEvent second(ConvEvent::kSentenceEnd);
  policy().Trigger(&first, nullptr, 0);
  policy().Trigger(&second, nullptr, 0);
  // The first event is noted before its callback throws, so both appear. Waiting for the second
  // also means the exception has been dealt with by the time the log is checked.
  EXPECT_EQ(host_.Seen(2), (std::vector<std::string>{"5:0", "6:0"}));
  EXPECT_TRUE(logs_.Contains("user callback threw an exception."));
}

TEST_F(CallbackDeliveryTest, InterruptionDropsQueuedAudioButKeepsOtherEventsInOrder) {
  ASSERT_EQ(policy().Init(), 0);
  host_.block_first = true;
  // Flag and gate must be set before the blocker is triggered, or its callback would run straight
  // through and nothing would queue up.
  host_.gate.Close();
  ConvEvent blocker(ConvEvent::kDataOutputStarted);
  policy().Trigger(&blocker, nullptr, 0);
  host_.Seen(1);  // the host is now inside its callback
  ConvEvent audio = Binary(640);
  ConvEvent text(ConvEvent::kDialogStateChanged);
  policy().Trigger(&audio, nullptr, 0);
  // The text event sits between audio events, so the drop has to pick from the middle of the queue
  // and not just cut off one end.
  policy().Trigger(&text, nullptr, 0);
  policy().Trigger(&audio, nullptr, 0);
  policy().Trigger(&audio, nullptr, 0);
  policy().DropPendingBinaryCallbacks();
  // Three events of 640 bytes make the 1920 reported.
  EXPECT_TRUE(logs_.Contains("drop 3 pending binary callbacks(1920bytes) by interruption."));
  // Only audio already queued is dropped. The different size, 320, tells this later event from the
  // dropped ones.
  ConvEvent after = Binary(320);
  policy().Trigger(&after, nullptr, 0);
  host_.gate.Open();
  EXPECT_EQ(host_.Seen(3), (std::vector<std::string>{"7:0", "11:0", "9:320"}));
}

TEST_F(CallbackDeliveryTest, DroppingAnEmptyQueueStillReports) {
  ASSERT_EQ(policy().Init(), 0);
  policy().DropPendingBinaryCallbacks();
  EXPECT_TRUE(logs_.Contains("drop 0 pending binary callbacks(0bytes) by interruption."));
}

// Each WebSocket-chain policy writes Trigger's lines under its own tag:
// the warning of an event dropped before Init and, for a named caller, the
// trace of each event handed on.
TEST_F(CallbackDeliveryTest, TriggerLinesCarryThePolicysTag) {
  // Pairs of registered name and log tag. They are spelled out because the tag does not always
  // follow from the name, as with MixDuplexProcessPolicy and DuplexPolicy.
  const std::pair<const char*, const char*> kPolicies[] = {
      {"Tap2TalkProcessPolicy", "Tap2TalkPolicy"},
      {"Tap2TalkOnceProcessPolicy", "Tap2TalkOncePolicy"},
      {"Push2TalkProcessPolicy", "Push2TalkPolicy"},
      {"MixDuplexProcessPolicy", "DuplexPolicy"},
      {"CloudDuplexProcessPolicy", "CloudDuplexPolicy"},
      {"FullDuplexProcessPolicy", "FullDuplexPolicy"},
      {"MixKwsDuplexProcessPolicy", "KwsDuplexPolicy"},
  };
  size_t count = 0;
  const BuiltinPolicy* builtins = BuiltinPolicies(&count);
  // The trace is written at verbose level. The level is process-wide, so it is set back after the
  // loop.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  for (const auto& p : kPolicies) {
    SCOPED_TRACE(p.first);
    PolicyFactory::Creator create = nullptr;
    // A name that is not in the table leaves the creator null, which the assertion below catches.
    for (size_t i = 0; i < count; ++i) {
      if (std::string(builtins[i].name) == p.first) create = builtins[i].creator;
    }
    ASSERT_NE(create, nullptr);
    std::shared_ptr<ConvProcessPolicy> made = create(engine_.get(), false);
    engine_->policy = made;
    char handle[32];
    // The prefix holds the policy's own handle, so it is built anew in each round.
    std::snprintf(handle, sizeof(handle), "[%p] ", made->handle);
    logs_.Clear();
    ConvEvent event(ConvEvent::kDialogStateChanged);
    // The same event is triggered three times: dropped with a warning, delivered with a trace,
    // delivered without one. That gives one warning, one trace and two deliveries.
    made->Trigger(&event, "BeforeInit", 11);
    ASSERT_EQ(made->Init(), 0);
    made->Trigger(&event, "AfterInit", 22);
    made->Trigger(&event, nullptr, 0);  // no caller named: no trace
    EXPECT_EQ(
        LinesWith(logs_, p.second, kLogWarn, "abs callback looper is null"),
        std::vector<std::string>{std::string(handle) + "abs callback looper is null, drop event"});
    EXPECT_EQ(LinesWith(logs_, p.second, kLogVerbose, "Trigger "),
              std::vector<std::string>{std::string(handle) +
                                       "Trigger DialogStateChanged in AfterInit/22"});
    // The trace must not show up under the "ConvPolicy" tag in place of, or next to, the policy's
    // own.
    EXPECT_TRUE(LinesWith(logs_, "ConvPolicy", kLogVerbose, "Trigger ").empty());
    EXPECT_EQ(host_.Seen(2), (std::vector<std::string>{"11:0", "11:0"}))
        << "named or not, the events are delivered";
    engine_->protocol.Release(true);
    // Engine and test each hold a reference, so both must let go before the policy is destroyed.
    engine_->policy.reset();
    made.reset();
    std::lock_guard<std::mutex> lock(host_.mutex);
    // Old notes would satisfy the next round's wait for two events before its own had arrived.
    host_.seen.clear();
  }
  logsdk::Log::SetLevel(logsdk::Log::kInfo);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
