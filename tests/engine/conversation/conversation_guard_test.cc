// Every public call in every state the guards tell apart, with the codes
// the host gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conversation.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// Call results as text: codes as numbers, texts as "text:<...>" with
// "text:" for an empty one and "text:*" for any non-empty one.
struct Call {
  const char* name;
  std::function<std::string(Conversation*)> run;
};

std::string Code(int code) { return std::to_string(code); }
std::string Text(const char* text) {
  if (text == nullptr) return "null";
  return *text == '\0' ? "text:" : "text:*";
}

const unsigned char kAudio[640] = {0};

std::vector<Call> Calls() {
  return {
      {"Connect", [](Conversation* c) { return Code(c->Connect(TestConfig().c_str())); }},
      {"Interrupt", [](Conversation* c) { return Code(c->Interrupt()); }},
      {"SendAudioData",
       [](Conversation* c) {
         return Code(c->SendAudioData(kAudio, sizeof(kAudio), kEncoderTypePcm));
       }},
      {"SendAudioDataEmpty",
       [](Conversation* c) { return Code(c->SendAudioData(nullptr, 0, kEncoderTypePcm)); }},
      {"SendRefData", [](Conversation* c) { return Code(c->SendRefData(kAudio, sizeof(kAudio))); }},
      {"SendResponseData", [](Conversation* c) { return Code(c->SendResponseData(R"({"a":1})")); }},
      {"GetResponse", [](Conversation* c) { return Code(c->GetResponse(R"({"b":2})")); }},
      {"SetAction", [](Conversation* c) { return Code(c->SetAction(kMicStarted)); }},
      {"GetState", [](Conversation* c) { return Code(c->GetState(kStateTypePlayer)); }},
      {"UpdateMessage",
       [](Conversation* c) { return Code(c->UpdateMessage(R"({"type":"update_info"})")); }},
      {"GetVersion", [](Conversation* c) { return Text(c->GetVersion()); }},
      {"GetParameter", [](Conversation* c) { return Text(c->GetParameter("version")); }},
      {"Disconnect", [](Conversation* c) { return Code(c->Disconnect()); }},
  };
}

// Expected answers, one column per state, in the order of Calls().
// "-": not called in that state (it would change the state under test).
struct Row {
  const char* call;
  const char* before_connect;
  const char* connected;
  const char* disconnecting;
  const char* destroying;
  const char* destroyed;
  const char* in_callback;
};

const Row kTable[] = {
    // call                 before    connected disconnecting destroying destroyed callback
    {"Connect", "-", "56", "-", "55", "55", "68"},
    // A call that acts on the conversation and did nothing is never
    // answered with 0: 57 without a conversation, 55 while it goes down.
    {"Interrupt", "57", "0", "55", "55", "57", "68"},
    {"SendAudioData", "57", "0", "55", "55", "57", "68"},
    {"SendAudioDataEmpty", "53", "53", "55", "55", "57", "68"},
    {"SendRefData", "57", "0", "55", "55", "57", "68"},
    {"SendResponseData", "57", "0", "55", "55", "57", "68"},
    {"GetResponse", "57", "0", "55", "55", "57", "68"},
    {"SetAction", "57", "0", "55", "55", "57", "68"},
    {"GetState", "0", "99", "55", "0", "0", "68"},
    {"UpdateMessage", "57", "0", "55", "55", "57", "68"},
    {"GetVersion", "text:*", "text:*", "text:*", "text:", "text:", "text:*"},
    {"GetParameter", "text:*", "text:*", "text:", "text:", "text:", "text:"},
    {"Disconnect", "-", "-", "56", "0", "0", "68"},
};

// Tell the guard states apart without entering the implementation (whose
// mutex a running Disconnect holds): 53 connected, 55 disconnecting and
// destroying; the version text is empty only while destroying.
int Probe(Conversation* conversation) {
  return conversation->SendAudioData(nullptr, 0, kEncoderTypePcm);
}
bool ProbeDestroying(Conversation* conversation) {
  const char* version = conversation->GetVersion();
  return version != nullptr && version[0] == '\0';
}

enum State { kBefore, kConnected, kDisconnecting, kDestroying, kDestroyed, kInCallback };

const char* Expected(const Row& row, State state) {
  switch (state) {
    case kBefore: return row.before_connect;
    case kConnected: return row.connected;
    case kDisconnecting: return row.disconnecting;
    case kDestroying: return row.destroying;
    case kDestroyed: return row.destroyed;
    case kInCallback: return row.in_callback;
  }
  return "-";
}

// Runs every call the table lists for the state and compares.
void CheckState(Conversation* conversation, State state, const char* label) {
  const std::vector<Call> calls = Calls();
  for (const Row& row : kTable) {
    const char* expected = Expected(row, state);
    if (std::string(expected) == "-") continue;
    for (const Call& call : calls) {
      if (std::string(call.name) != row.call) continue;
      EXPECT_EQ(call.run(conversation), expected) << label << ": " << row.call;
    }
  }
}

class ConversationGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
  }
  void TearDown() override { GetControl().Reset(); }
  LogCapture logs_;
};

TEST_F(ConversationGuardTest, EveryCallInEveryState) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_NE(conversation, nullptr);
  CheckState(conversation, kBefore, "before connect");

  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  CheckState(conversation, kConnected, "connected");

  // Disconnecting: the protocol's Stop blocks until the gate opens.
  GetControl().stop_gate.Close();
  std::future<int> disconnect =
      std::async(std::launch::async, [conversation] { return conversation->Disconnect(); });
  while (Probe(conversation) != 55) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CheckState(conversation, kDisconnecting, "disconnecting");

  // Destroying: DestroyConversation waits while Disconnect is still inside.
  std::future<int> destroy = std::async(
      std::launch::async, [conversation] { return conversation->DestroyConversation(); });
  while (!ProbeDestroying(conversation)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CheckState(conversation, kDestroying, "destroying");
  EXPECT_EQ(conversation->DestroyConversation(), 66) << "second destroy while the first waits";

  GetControl().stop_gate.Open();
  EXPECT_EQ(disconnect.get(), 0);
  EXPECT_EQ(destroy.get(), 0);
  CheckState(conversation, kDestroyed, "destroyed");
  EXPECT_EQ(conversation->DestroyConversation(), 0) << "second destroy after the first";
  delete conversation;
}

// The host callback runs the whole table from inside a delivery.
struct CallbackProbe {
  std::promise<void> done;
  std::atomic<bool> ran{false};
  Conversation* conversation = nullptr;
  std::vector<std::string> failures;
  bool create_refused = false;
};

void ProbeCallback(ConvEvent* event, void* user) {
  CallbackProbe* probe = static_cast<CallbackProbe*>(user);
  if (event->GetMsgType() != ConvEvent::kConversationStarted || probe->ran.exchange(true)) return;
  const std::vector<Call> calls = Calls();
  for (const Row& row : kTable) {
    for (const Call& call : calls) {
      if (std::string(call.name) != row.call) continue;
      const std::string got = call.run(probe->conversation);
      if (got != row.in_callback) probe->failures.push_back(std::string(row.call) + "=" + got);
    }
  }
  probe->failures.push_back("Destroy=" + Code(probe->conversation->DestroyConversation()));
  probe->create_refused = Conversation::CreateConversation(nullptr, nullptr, nullptr) == nullptr;
  probe->done.set_value();
}

TEST_F(ConversationGuardTest, CallsFromInsideTheCallbackAreRefused) {
  CallbackProbe probe;
  Conversation* conversation = Conversation::CreateConversation(&ProbeCallback, nullptr, &probe);
  probe.conversation = conversation;
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  ASSERT_EQ(probe.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(probe.failures, std::vector<std::string>{"Destroy=68"});
  EXPECT_TRUE(probe.create_refused);
  EXPECT_TRUE(logs_.Contains("DestroyConversation() cannot be invoked in callback."));
  // Still usable: the refused destroy changed nothing.
  EXPECT_EQ(conversation->GetState(kStateTypeConnection), 1);
  EXPECT_EQ(conversation->DestroyConversation(), 0);
  delete conversation;
}

// What a refused call writes: the texts and levels a log reader sees, the
// codes being the table's above.
TEST_F(ConversationGuardTest, RefusalLinesNameTheCall) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  char handle[32];
  std::snprintf(handle, sizeof(handle), "[%p] ", static_cast<void*>(conversation));
  struct Case {
    const char* call;
    const char* module;
    int priority;
    const char* text;
  };
  const Case before_connect[] = {
      {"SendAudioData", "CONVERSATION_IMPL", kLogWarn,
       "ConvEngine is not created, skip SendAudioData."},
      {"SendRefData", "CONVERSATION_IMPL", kLogWarn,
       "ConvEngine is not created, skip SendRefData."},
      {"Interrupt", "CONVERSATION_IMPL", kLogWarn, "ConvEngine is not created, skip Interrupt."},
      {"SendResponseData", "CONVERSATION_IMPL", kLogWarn,
       "ConvEngine is not created, skip SendResponseData."},
      {"SendAudioDataEmpty", "CONVERSATION", kLogDebug, "invalid parameters!"},
  };
  const std::vector<Call> calls = Calls();
  for (const Case& c : before_connect) {
    SCOPED_TRACE(c.call);
    logs_.Clear();
    for (const Call& call : calls) {
      if (std::string(call.name) == c.call) call.run(conversation);
    }
    EXPECT_EQ(LinesOf(logs_, c.module, c.priority),
              std::vector<std::string>{std::string(handle) + c.text});
  }
  delete conversation;
  logsdk::Log::SetLevel(logsdk::Log::kInfo);
}

TEST_F(ConversationGuardTest, NullUserDataGivesTheConversationToCallbacks) {
  static std::atomic<void*> seen{nullptr};
  seen = nullptr;
  Conversation* conversation = Conversation::CreateConversation(
      [](ConvEvent*, void* user) { seen = user; }, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  for (int i = 0; i < 400 && seen.load() == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen.load(), conversation);
  delete conversation;  // the destructor tears the connection down
}

TEST_F(ConversationGuardTest, DestroyGivesUpWhileACallStaysInside) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  GetControl().stop_gate.Close();
  std::future<int> disconnect =
      std::async(std::launch::async, [conversation] { return conversation->Disconnect(); });
  while (Probe(conversation) != 55) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 200 polls of 50 ms with the Disconnect still inside.
  EXPECT_EQ(conversation->DestroyConversation(), 66);
  EXPECT_TRUE(logs_.Contains("1 active calls, DestroyConversation not completed."));
  GetControl().stop_gate.Open();
  // The Stop outlasted the engine's wait for it: the host hears that.
  EXPECT_EQ(disconnect.get(), kWaitTimeout);
  EXPECT_EQ(conversation->DestroyConversation(), 0) << "a later destroy succeeds";
  delete conversation;
}

// Deleting a conversation whose destroy gives up (a call stays inside past
// the destroy's patience) must not free it under that call: the delete
// returns only after the call has left.
TEST_F(ConversationGuardTest, DeleteWaitsForACallStillInside) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  ASSERT_EQ(conversation->Connect(TestConfig().c_str()), 0);
  GetControl().stop_gate.Close();
  std::atomic<bool> call_returned{false};
  std::future<int> disconnect = std::async(std::launch::async, [conversation, &call_returned] {
    const int code = conversation->Disconnect();
    call_returned = true;
    return code;
  });
  while (Probe(conversation) != 55) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> deleted{false};
  std::future<bool> deleter =
      std::async(std::launch::async, [conversation, &call_returned, &deleted] {
        delete conversation;
        deleted = true;
        return call_returned.load();
      });
  // Past the destroy's 10 s of polls, with the call still inside.
  const auto given_up = [this] {
    return logs_.Contains("1 active calls, DestroyConversation not completed.");
  };
  for (int i = 0; i < 3000 && !given_up(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(given_up()) << logs_.Text();
  EXPECT_FALSE(deleted.load()) << "freed with a call inside";
  GetControl().stop_gate.Open();
  EXPECT_EQ(disconnect.get(), kWaitTimeout);  // the Stop outlasted the engine's wait
  EXPECT_TRUE(deleter.get()) << "the delete returned before the call it waited for";
  EXPECT_TRUE(logs_.Contains("Destructor waits for the calls still inside."));
}

}  // namespace
}  // namespace testing
}  // namespace redezur
